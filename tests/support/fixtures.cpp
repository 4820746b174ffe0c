/*
 * Makes the files that the sound and resource tests read, and captures the runtime's console
 * lines. Sounds are written through libsndfile and reopened, so the returned record describes the
 * finished file. Resource forks are assembled in memory as big-endian bytes, then stored bare or
 * wrapped as AppleDouble next to the sound. Folder and file writing throw on failure, write_sound
 * reports through its error text, and the two readers return an empty vector.
 */
#include "tests/support/fixtures.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace fixtures {

// mkdtemp overwrites the X's in the buffer it is given, so the path is taken from the pattern only
// after the call.
temp_folder::temp_folder(std::string_view tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
temp_folder::~temp_folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// A file that cannot be opened and an empty file give the same result.
bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders, which write_fork relies on for .AppleDouble. Truncation matters
// when a test rewrites the same file with shorter contents.
void write_file(const fs::path &path, const bytes &data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

double signal_value(int64_t frame, int channel) {
    // Two incommensurate tones per channel, so that no two neighbouring
    // frames or channels hold the same value.
    const double f = static_cast<double>(frame);
    // The amplitudes add up to 0.9, so the signal never reaches full scale and integer formats do
    // not clip it.
    const double v = 0.6 * std::sin(0.071 * f * (channel + 1) + 0.5 * channel) +
                     0.3 * std::sin(0.0123 * f + 1.7 * channel);
    return v;
}

// Closes f, so the caller must not use the handle afterwards.
static written_sound report(SNDFILE *f, const SF_INFO &info) {
    written_sound w;
    w.ok = true;
    w.format = info.format;
    w.channels = info.channels;
    w.sample_rate = info.samplerate;
    w.frames = info.frames;
    sf_close(f);
    return w;
}

written_sound write_sound(const fs::path &path, int sf_format, int channels, int sample_rate,
                          int64_t frames) {
    written_sound w;
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = sf_format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        // With no handle to ask, a null argument makes libsndfile report the last failed open.
        w.error = sf_strerror(nullptr);
        return w;
    }
    std::vector<double> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<size_t>(i * channels + c)] = signal_value(i, c);
    // The writef call counts frames, not samples, so the result is compared with frames directly.
    const sf_count_t n = sf_writef_double(f, samples.data(), frames);
    // The file must be closed before it is reopened below, so that its header and data are
    // complete; closing before the check also releases the handle on a short write.
    sf_close(f);
    if (n != frames) {
        w.error = "short write";
        return w;
    }
    SF_INFO back{};
    SNDFILE *r = sf_open(path.c_str(), SFM_READ, &back);
    if (r == nullptr) {
        w.error = sf_strerror(nullptr);
        return w;
    }
    return report(r, back);
}

std::vector<double> read_sound(const fs::path &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<double> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t n = sf_readf_double(f, samples.data(), info.frames);
    sf_close(f);
    // Drops the zero tail when fewer frames were read than the header announced.
    samples.resize(static_cast<size_t>(n) * static_cast<size_t>(info.channels));
    return samples;
}

written_sound write_sd2(const fs::path &path, int channels, int sample_rate, int64_t frames,
                        int sf_subformat) {
    return write_sound(path, SF_FORMAT_SD2 | sf_subformat, channels, sample_rate, frames);
}

// ---------------------------------------------------------------- resource forks

namespace {

// Overwrites in place: the two bytes must already exist. The append functions grow the vector
// first and then come here.
void put16(bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void put32(bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
void append16(bytes &b, uint32_t v) {
    b.resize(b.size() + 2);
    put16(b, b.size() - 2, v);
}
void append32(bytes &b, uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

}  // namespace

// One byte holds the length, so longer text is cut to 255 characters. "16" becomes 2, '1', '6'.
bytes pascal_string(std::string_view text) {
    if (text.size() > 255) text = text.substr(0, 255);
    bytes b(text.size() + 1);
    b[0] = uint8_t(text.size());
    for (size_t i = 0; i < text.size(); ++i) b[i + 1] = uint8_t(text[i]);
    return b;
}

// Lays out a 256-byte header area, the data, then the map. For sd2_resources("2", "8000", "1") the
// entries take 6, 9 and 6 bytes, so their offsets are 0, 6 and 15 and the map starts at 256 + 21 =
// 277. Its length is 28 + 2 + 8 + 3 * 12 = 74.
bytes build_resource_fork(const std::vector<resource> &resources) {
    constexpr uint32_t data_offset = 256;
    // Resource data: a length word and the bytes, for each.
    bytes data;
    std::vector<uint32_t> offsets;
    for (const resource &r : resources) {
        // Taken before the length word is appended: a reference points at that word, counted from
        // the start of the data.
        offsets.push_back(uint32_t(data.size()));
        append32(data, uint32_t(r.data.size()));
        data.insert(data.end(), r.data.begin(), r.data.end());
    }
    // Types in the order first met, each with its references.
    std::vector<uint32_t> types;
    std::vector<std::vector<size_t>> members;
    for (size_t i = 0; i < resources.size(); ++i) {
        size_t t = 0;
        while (t < types.size() && types[t] != resources[i].type) ++t;
        if (t == types.size()) {
            types.push_back(resources[i].type);
            members.emplace_back();
        }
        members[t].push_back(i);
    }
    bytes map(28, 0);
    const size_t type_list = map.size();
    append16(map, uint32_t(types.size()) - 1);  // 0xFFFF for no types
    const size_t type_entries = map.size();
    // Room for all type entries is made first, because the reference lists come after them and
    // each entry is filled in only when its list's position is known.
    map.resize(map.size() + 8 * types.size());
    for (size_t t = 0; t < types.size(); ++t) {
        const size_t e = type_entries + 8 * t;
        put32(map, e, types[t]);
        put16(map, e + 4, uint32_t(members[t].size()) - 1);
        // Counted from the type list's own start, count word included, so a single type's
        // references begin at 2 + 8 = 10. It must be taken before the references are appended.
        put16(map, e + 6, uint32_t(map.size() - type_list));
        for (size_t i : members[t]) {
            // A negative id keeps its two's complement bits: -3 is stored as 0xFFFD.
            append16(map, uint16_t(resources[i].id));
            // 0xFFFF marks a resource without a name.
            append16(map, 0xFFFF);
            append32(map, offsets[i]);  // attributes 0 in the top byte
            append32(map, 0);
        }
    }
    const uint32_t map_offset = data_offset + uint32_t(data.size());
    const uint32_t map_length = uint32_t(map.size());
    put16(map, 24, uint32_t(type_list));
    put16(map, 26, map_length);  // empty name list at the end
    bytes fork(data_offset, 0);
    put32(fork, 0, data_offset);
    put32(fork, 4, map_offset);
    put32(fork, 8, uint32_t(data.size()));
    put32(fork, 12, map_length);
    // The map opens with a copy of the fork header, so this has to follow the four put32 calls
    // above.
    for (int i = 0; i < 16; ++i) map[size_t(i)] = fork[size_t(i)];
    fork.insert(fork.end(), data.begin(), data.end());
    fork.insert(fork.end(), map.begin(), map.end());
    return fork;
}

std::vector<resource> sd2_resources(std::string_view sample_size, std::string_view sample_rate,
                                    std::string_view channels) {
    return {{four("STR "), 1000, pascal_string(sample_size)},
            {four("STR "), 1001, pascal_string(sample_rate)},
            {four("STR "), 1002, pascal_string(channels)}};
}

// A zero finder_type or an empty fork leaves out that entry altogether, so a file with Finder
// information alone can be made.
bytes wrap_apple_double(const bytes &fork, uint32_t finder_type) {
    const bool finder = finder_type != 0;
    const bool has_fork = !fork.empty();
    const uint32_t entries = uint32_t(finder) + uint32_t(has_fork);
    bytes b;
    append32(b, 0x00051607);
    append32(b, 0x00020000);
    b.resize(b.size() + 16, 0);
    append16(b, entries);
    // Contents start after the 26-byte header and the 12-byte entries. With both entries, Finder
    // information is at 26 + 24 = 50 and the fork at 50 + 32 = 82.
    uint32_t at = uint32_t(b.size()) + 12 * entries;
    if (finder) {
        append32(b, 9);
        append32(b, at);
        append32(b, 32);
        at += 32;
    }
    if (has_fork) {
        append32(b, 2);
        append32(b, at);
        append32(b, uint32_t(fork.size()));
    }
    if (finder) {
        append32(b, finder_type);
        append32(b, four("Sd2a"));
        // Brings the Finder information to the 32 bytes its entry declares: 4 + 4 + 24.
        b.resize(b.size() + 24, 0);
    }
    b.insert(b.end(), fork.begin(), fork.end());
    return b;
}

// The bare and AppleDouble places share one file name, so writing one replaces the other.
// finder_type has no effect on a bare fork.
fs::path write_fork(const fs::path &path, const bytes &fork, fork_place place, uint32_t finder_type) {
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    fs::path where;
    switch (place) {
    case fork_place::bare_dot_underscore:
        where = folder / ("._" + name);
        write_file(where, fork);
        break;
    case fork_place::apple_double:
        where = folder / ("._" + name);
        write_file(where, wrap_apple_double(fork, finder_type));
        break;
    case fork_place::apple_double_folder:
        where = folder / ".AppleDouble" / name;
        write_file(where, wrap_apple_double(fork, finder_type));
        break;
    }
    return where;
}

// The data goes in as it is, with no header: the three texts in the fork are what describe the
// samples.
void write_sd2_by_hand(const fs::path &path, const bytes &data, std::string_view sample_size,
                       std::string_view sample_rate, std::string_view channels, fork_place place) {
    write_file(path, data);
    write_fork(path, build_resource_fork(sd2_resources(sample_size, sample_rate, channels)), place);
}

// ---------------------------------------------------------------- console

console_capture::console_capture() {
    // The sink holds a pointer to this object, so the object must stay at its address until the
    // destructor replaces the sink. The lock lets lines arrive from another thread while a test
    // reads them.
    rt::set_console([this](const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

console_capture::~console_capture() {
    // An empty sink is the runtime's default one (standard output).
    rt::set_console(nullptr);
}

// Returns a copy, so the caller can go through it while more lines arrive.
std::vector<std::string> console_capture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Looks within single lines; text spread over two lines is not found.
bool console_capture::contains(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &l : lines_)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

void console_capture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace fixtures
