// The Sound Designer II reader: the sound data is the whole data fork, and
// its format is written as text in three "STR " resources of the resource
// fork.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/shared_words.h"
#include "host/fourcc.h"
#include "host/resources.h"
#include "soundfile/reader_checks.h"
#include "soundfile/readers.h"

namespace {

constexpr uint32_t string_type = fourcc("STR ");
enum : int16_t { sample_size_id = 1000, sample_rate_id = 1001, channels_id = 1002 };

// What the resource fork states; a resource that is missing, or a rate that
// does not read as a number, leaves its flag false.
struct sd2_format {
    int32_t sample_size = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    bool has_sample_size = false;
    bool has_sample_rate = false;
    bool has_channels = false;

    bool complete() const { return has_sample_size && has_sample_rate && has_channels; }
};

// A length-prefixed text of the current resource file, copied into `out`
// with every read bounded by the resource's own length: a length byte that
// claims more characters than the resource holds gets only those it holds.
// `out` then holds the length byte, the characters and a zero byte. False
// when the resource is missing.
bool string_resource(int16_t id, unsigned char (&out)[HOST_NAME_BUFFER + 1]) {
    char **handle = Get1Resource(string_type, id);
    if (handle == nullptr || *handle == nullptr) return false;
    const int32_t size = GetHandleSize(handle);
    std::memset(out, 0, sizeof out);
    if (size <= 0) return true;  // an empty resource: an empty text
    const auto *bytes = reinterpret_cast<const unsigned char *>(*handle);
    size_t length = bytes[0];
    if (length > static_cast<size_t>(size) - 1) length = static_cast<size_t>(size) - 1;
    out[0] = static_cast<unsigned char>(length);
    std::memcpy(out + 1, bytes + 1, length);
    return true;
}

// The rate may carry a fraction ("44100.000000"); it is read as a real and
// truncated toward zero, and the low 32 bits of that integer are the rate.
bool read_rate(const unsigned char *text, int32_t *rate) {
    char buffer[HOST_NAME_BUFFER + 1];
    const size_t length = text[0];
    std::memcpy(buffer, text + 1, length);
    buffer[length] = '\0';
    double value = 0.0;
    if (std::sscanf(buffer, "%lf", &value) != 1) return false;
    // Out of the 64-bit range (infinities and NaN among them) the truncation
    // has no value at all.
    if (!std::isfinite(value) || std::fabs(value) >= 9223372036854775808.0) return false;
    *rate = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(value)));
    return true;
}

sd2_format read_format() {
    sd2_format f;
    unsigned char text[HOST_NAME_BUFFER + 1];
    if (string_resource(sample_size_id, text)) {
        StringToNum(text, &f.sample_size);
        f.has_sample_size = true;
    }
    if (string_resource(sample_rate_id, text)) f.has_sample_rate = read_rate(text, &f.sample_rate);
    if (string_resource(channels_id, text)) {
        StringToNum(text, &f.channels);
        f.has_channels = true;
    }
    return f;
}

// The first thing that keeps the stated format from being used, said in
// words before the reader's general message.
void say_what_is_wrong(const host_symbol *name, const sd2_format &f) {
    const char *n = name->s_name;
    if (!f.has_sample_size)
        error("%s: no sample size resource (STR %d)", n, sample_size_id);
    else if (!f.has_channels)
        error("%s: no channel count resource (STR %d)", n, channels_id);
    else if (!f.has_sample_rate)
        error("%s: no sample rate resource (STR %d) that reads as a number", n, sample_rate_id);
    else if (f.channels > reader_checks::max_channels)
        error("%s: %ld channels, more than the %ld a sound file may have", n, static_cast<long>(f.channels),
              static_cast<long>(reader_checks::max_channels));
    else
        error("%s: %ld-byte samples, %ld channels at %ld Hz cannot be read", n,
              static_cast<long>(f.sample_size), static_cast<long>(f.channels),
              static_cast<long>(f.sample_rate));
}

}  // namespace

int32_t open_sd2_file(file_entry *entry, host_symbol *name, int32_t path) {
    entry->refnum = 0;
    entry->async_file = nullptr;
    const int16_t saved_resfile = CurResFile();
    if (!reader_checks::name_fits(name)) {
        error("error opening %s, err %d", name->s_name, static_cast<int>(HOST_PARAM_ERR));
        return HOST_PARAM_ERR;
    }
    char buffer[HOST_NAME_BUFFER];
    std::strcpy(buffer, name->s_name);

    int16_t data_fork = 0;
    const int16_t err = static_cast<int16_t>(path_openfile(buffer, path, &data_fork, 1));
    if (err != 0) {
        error("error opening %s, err %d", name->s_name, static_cast<int>(err));
        return err;
    }

    int16_t resfile = -1;
    path_openresfile(buffer, path, &resfile, 1);
    if (resfile == -1) {
        error("problem with SD II file");
        FSClose(data_fork);
        return -1;
    }
    UseResFile(resfile);
    const sd2_format format = read_format();
    CloseResFile(resfile);
    UseResFile(saved_resfile);

    // A data fork whose length does not fit 32 bits (over 2 GiB) is refused
    // as a sound file that large is, never taken as an empty one.
    int32_t data_size = 0;
    const int16_t eof_err = GetEOF(data_fork, &data_size);
    FSClose(data_fork);
    if (eof_err != 0) {
        error("error opening %s, err %d", name->s_name, static_cast<int>(eof_err));
        return eof_err;
    }

    // A missing resource or a rate that is no number leaves a field with no
    // source, and a frame of 0 bytes would be divided by later: such a file
    // is refused like one whose resource fork cannot be read.
    if (!format.complete() || format.channels > reader_checks::max_channels ||
        !reader_checks::layout_is_sound(format.sample_size, format.channels, format.sample_rate, 0,
                                        data_size)) {
        say_what_is_wrong(name, format);
        error("problem with SD II file");
        return -1;
    }

    const int16_t open_err =
        static_cast<int16_t>(asyncfile_create(buffer, path, 1, 0, &entry->async_file, 2));
    if (open_err != 0) return open_err;

    entry->channels = format.channels;
    entry->sample_rate = static_cast<double>(format.sample_rate);
    entry->data_size = data_size;
    entry->frames = data_size / (format.channels * format.sample_size);
    entry->sample_size = format.sample_size;
    entry->data_offset = 0;
    set_file_busy(entry, 0);
    entry->extra_info = 0;
    entry->format = fourcc("NONE");
    entry->is_open = 1;
    entry->name = name;
    return 0;
}
