// Fixtures shared by the test programs: temporary folders, sound files
// written by libsndfile (an independent writer), resource forks and
// AppleDouble files built byte by byte, and a console capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

using bytes = std::vector<uint8_t>;

// A fresh, uniquely named folder under the system's temporary folder,
// removed with everything in it when the helper goes.
class temp_folder {
public:
    explicit temp_folder(std::string_view tag = "cuedex");
    ~temp_folder();
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

private:
    std::filesystem::path path_;
};

bytes read_file(const std::filesystem::path &path);  // empty when it cannot be read
void write_file(const std::filesystem::path &path, const bytes &data);

// What libsndfile reports of a file it wrote (read back with sf_open).
struct written_sound {
    bool ok = false;
    std::string error;       // libsndfile's text when !ok
    int format = 0;          // SF_FORMAT_* of the file as read back
    int channels = 0;
    int sample_rate = 0;
    int64_t frames = 0;
};

// The deterministic test signal: a different value for each frame and
// channel, in [-0.9, 0.9], so that swapped channels or shifted frames show.
double signal_value(int64_t frame, int channel);

// Writes `frames` frames of signal_value with libsndfile.
// sf_format: SF_FORMAT_AIFF | SF_FORMAT_PCM_16 and the like.
written_sound write_sound(const std::filesystem::path &path, int sf_format, int channels,
                          int sample_rate, int64_t frames);

// The samples libsndfile decodes from the file, interleaved, as doubles in
// [-1, 1) (sf_read_double, normalised). Empty when it cannot open the file.
std::vector<double> read_sound(const std::filesystem::path &path);

// A Sound Designer II file written by libsndfile's own writer: the data fork
// at `path` and its resource fork as a bare fork in `._NAME` beside it.
// sf_subformat: SF_FORMAT_PCM_16 (default), _PCM_24, _PCM_32 or _PCM_S8.
written_sound write_sd2(const std::filesystem::path &path, int channels, int sample_rate,
                        int64_t frames, int sf_subformat = 0x0002 /* SF_FORMAT_PCM_16 */);

// ---------------------------------------------------------------- resource forks

constexpr uint32_t four(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
           uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

struct resource {
    uint32_t type;
    int16_t id;
    bytes data;
};

// A length byte and the characters (at most 255).
bytes pascal_string(std::string_view text);

// A well-formed resource fork holding the resources (types grouped in the
// order first met).
bytes build_resource_fork(const std::vector<resource> &resources);

// The three "STR " resources of a Sound Designer II file.
std::vector<resource> sd2_resources(std::string_view sample_size, std::string_view sample_rate,
                                    std::string_view channels);

// An AppleDouble file: entry 9 (Finder information, when finder_type is not
// 0), then entry 2 holding the fork (left out when the fork is empty).
bytes wrap_apple_double(const bytes &fork, uint32_t finder_type = four("Sd2f"));

// Where write_fork puts a resource fork for the file at `path`.
enum class fork_place {
    bare_dot_underscore,   // ._NAME, a bare resource fork
    apple_double,          // ._NAME, an AppleDouble file
    apple_double_folder,   // .AppleDouble/NAME, an AppleDouble file
};
// Writes the fork beside the file as `place` says; returns the fork file's path.
std::filesystem::path write_fork(const std::filesystem::path &path, const bytes &fork,
                                 fork_place place, uint32_t finder_type = four("Sd2f"));

// A Sound Designer II file built by hand: `data` as the data fork and the
// three "STR " texts in a resource fork at `place`.
void write_sd2_by_hand(const std::filesystem::path &path, const bytes &data,
                       std::string_view sample_size, std::string_view sample_rate,
                       std::string_view channels, fork_place place = fork_place::bare_dot_underscore);

// ---------------------------------------------------------------- console

// Collects the runtime's console lines while it lives (rt::set_console), and
// puts the default sink back after. Lines made off the main thread arrive
// when the main thread runs its queue. [any thread] for lines()/contains().
class console_capture {
public:
    console_capture();
    ~console_capture();
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;  // some line has it as a substring
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace fixtures
