// The demo's own sound-file writers: each container laid out byte by byte, so
// that the demo needs nothing beyond the standard library. Samples come in as
// interleaved frames of reals in [-1, 1]; each writer encodes them itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace demo {

struct sound {
    int channels = 1;
    int sample_rate = 44100;
    std::vector<float> samples;  // interleaved, channels per frame

    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// The encodings an AIFF-C file can hold here.
enum class aifc_encoding { sowt16, fl32 };

// The encodings a NeXT/Sun file can hold here.
enum class next_encoding { mulaw, pcm16 };

// Each returns the whole file's bytes.
std::vector<uint8_t> aiff_pcm16(const sound &s);
std::vector<uint8_t> aifc(const sound &s, aifc_encoding encoding);
std::vector<uint8_t> wave_pcm(const sound &s, int bits);  // 16 or 24
std::vector<uint8_t> next_sun(const sound &s, next_encoding encoding, const std::string &annotation);

// Sound Designer II: the data fork (big-endian 16-bit frames, no header) and
// an AppleDouble file holding the Finder information and the resource fork.
std::vector<uint8_t> sd2_data_fork(const sound &s);
std::vector<uint8_t> sd2_apple_double(const sound &s);

// The G.711 mu-law byte of a 16-bit sample.
uint8_t mulaw_byte(int16_t sample);

// The 80-bit IEEE extended real of AIFF's COMM chunk, big-endian.
void put_extended(std::vector<uint8_t> &out, double value);

// Writes the bytes; false (with *err set) when the file cannot be written.
bool write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes, std::string *err);

}  // namespace demo
