// Writes the sound files the script tests read, with libsndfile, into the
// folder given as the only argument. Every file is written from scratch on
// each run, so a script never sees what another left behind.
//
//   f.aiff    AIFF, 16-bit, 1000 Hz, mono, 400 frames; frame i holds i * 64,
//             so byte 2i is (i * 64) >> 8 and byte 2i + 1 is (i * 64) & 0xff.
//             Its sound data starts at byte 54 and is 800 bytes long.
//   g.aiff    the same layout as f.aiff, 200 frames, frame i holds -i * 64.
//   s.wav     WAVE, 16-bit, 44100 Hz, stereo, 4410 frames.
//   n.au      NeXT/Sun, 16-bit, 8000 Hz, mono, 800 frames.
//   d.sd2     Sound Designer II, 16-bit, 22050 Hz, mono, 500 frames; its
//             resource fork is ._d.sd2, as libsndfile's writer makes it.
//   eleven.aiff  AIFF, 16-bit, 1000 Hz, 11 channels, 1000 frames (22-byte
//             frames, 22000 bytes of sound data from byte 54, more than the
//             smallest buffer holds); channel c of frame i holds i * 11 + c.
//   copies of f.aiff under names that documents must escape: see `odd`.
//   more/h.aiff  the layout of g.aiff, found only once more/ is searched.
//   more/f.aiff  the layout of g.aiff under f.aiff's name: the f.aiff of an
//             earlier folder of the search path must win over it.
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Names with blanks, ';', ',', '$', '\', '"', letters outside ASCII, and
// names that would read as numbers.
const char *const odd[] = {
    "a b.aiff", "semi;colon.aiff", "com,ma.aiff", "dol$1.aiff", "back\\slash.aiff",
    "quo\"te.aiff", "\xc3\xa9t\xc3\xa9.aiff", "12345", "-7", "2.5",
};

bool write_sound(const fs::path &path, int format, int channels, int rate, int frames,
                 short (*value)(int frame, int channel)) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "make_fixtures: %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<short> samples(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i) * channels + c] = value(i, c);
    const sf_count_t n = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    if (n != static_cast<sf_count_t>(samples.size())) {
        std::fprintf(stderr, "make_fixtures: %s: short write\n", path.c_str());
        return false;
    }
    return true;
}

short ramp(int i, int) { return static_cast<short>(i * 64); }
short down(int i, int) { return static_cast<short>(-i * 64); }
short count_up(int i, int c) { return static_cast<short>(i * 11 + c); }
short tone(int i, int c) { return static_cast<short>((i * 97 + c * 5000) % 30000 - 15000); }

std::vector<unsigned char> read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t be32(const std::vector<unsigned char> &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The scripts' expected lines hold f.aiff's layout; a libsndfile that wrote
// another chunk would change them, so say so here rather than in every
// script's difference.
bool check_layout(const fs::path &path, size_t want_offset, uint32_t want_size) {
    const auto b = read_all(path);
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const uint32_t size = be32(b, at + 4);
        if (std::memcmp(&b[at], "SSND", 4) == 0) {
            const size_t offset = at + 16 + (at + 12 <= b.size() ? be32(b, at + 8) : 0);
            if (offset == want_offset && size - 8 == want_size) return true;
            std::fprintf(stderr, "make_fixtures: %s: data at %zu, %u bytes; want %zu, %u\n", path.c_str(),
                         offset, size - 8, want_offset, want_size);
            return false;
        }
        at += 8 + size + (size & 1);
    }
    std::fprintf(stderr, "make_fixtures: %s: no SSND chunk\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    static const char usage[] =
        "usage: script_fixtures FOLDER\n"
        "Empties FOLDER (made when missing) and writes the script tests' sound\n"
        "files into it. A folder whose name begins with '-' is given as ./-NAME.\n"
        "  -h, --help   show this text and exit\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "make_fixtures: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const int aiff16 = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    bool ok = write_sound(dir / "f.aiff", aiff16, 1, 1000, 400, ramp) && check_layout(dir / "f.aiff", 54, 800) &&
              write_sound(dir / "g.aiff", aiff16, 1, 1000, 200, down) &&
              write_sound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 4410, tone) &&
              write_sound(dir / "n.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 800, tone) &&
              write_sound(dir / "d.sd2", SF_FORMAT_SD2 | SF_FORMAT_PCM_16, 1, 22050, 500, tone) &&
              write_sound(dir / "eleven.aiff", aiff16, 11, 1000, 1000, count_up) &&
              check_layout(dir / "eleven.aiff", 54, 22000);
    fs::create_directories(dir / "more", ec);
    ok = ok && !ec && write_sound(dir / "more" / "h.aiff", aiff16, 1, 1000, 200, down) &&
         write_sound(dir / "more" / "f.aiff", aiff16, 1, 1000, 200, down);
    if (ok && !fs::exists(dir / "._d.sd2")) {
        std::fprintf(stderr, "make_fixtures: libsndfile wrote no resource fork for d.sd2\n");
        ok = false;
    }
    for (const char *name : odd) {
        if (!ok) break;
        fs::copy_file(dir / "f.aiff", dir / name, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "make_fixtures: %s: %s\n", name, ec.message().c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
