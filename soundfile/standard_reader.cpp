// The reader of AIFF/AIFF-C, WAVE and NeXT/Sun headers: the host's
// sound-file information call does the parsing.
#include <cstring>

#include "core/shared_words.h"
#include "soundfile/reader_checks.h"
#include "soundfile/readers.h"

int32_t open_standard_file(file_entry *entry, host_symbol *name, int32_t path, uint32_t type) {
    entry->refnum = 0;
    entry->async_file = nullptr;
    if (!reader_checks::name_fits(name)) {
        error("error opening %s, err %d", name->s_name, static_cast<int>(HOST_PARAM_ERR));
        return HOST_PARAM_ERR;
    }

    sound_info info;
    std::memset(&info, 0, sizeof info);
    char buffer[HOST_NAME_BUFFER];
    std::strcpy(buffer, name->s_name);

    const int16_t err = static_cast<int16_t>(sndfile_info(buffer, path, type, &info));
    if (err != 0) {
        error("error opening %s, err %d", name->s_name, static_cast<int>(err));
        return err;
    }
    // Refused before a handle exists, so there is nothing to close. The host
    // parsed these numbers out of the file; a frame of 0 bytes would become a
    // division by zero in every later step.
    if (!reader_checks::layout_is_sound(info.sample_size, info.channels, info.sample_rate,
                                        info.data_offset, info.data_size)) {
        error("error opening %s, err %d", name->s_name, static_cast<int>(HOST_BAD_FORMAT_ERR));
        return HOST_BAD_FORMAT_ERR;
    }

    const int16_t open_err =
        static_cast<int16_t>(asyncfile_create(buffer, path, 1, 0, &entry->async_file, 2));
    if (open_err != 0) return open_err;

    entry->format = info.format;
    entry->sample_rate = static_cast<double>(info.sample_rate);
    entry->sample_size = info.sample_size;
    entry->data_offset = info.data_offset;
    entry->channels = info.channels;
    entry->data_size = info.data_size;
    entry->frames = info.data_size / (info.sample_size * info.channels);
    set_file_busy(entry, 0);
    entry->is_open = 1;
    entry->name = name;
    entry->extra_info = info.extra_info;
    return 0;
}
