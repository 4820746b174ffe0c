// The sound side of the Pure Data tests, with libsndfile as the independent
// reader and writer:
//
//   pd_sounds make FOLDER
//       writes the fixtures: every container and encoding the cue list
//       reads, 3000 frames of the test signal at 44100 Hz, and one long
//       file;
//   pd_sounds compare SOURCE FIRST END LENGTH RENDER...
//       checks that each RENDER (one per channel, as soundfiler wrote an
//       array) holds exactly libsndfile's decode of SOURCE's frames
//       [FIRST, END) of that channel, then silence up to LENGTH samples.
//       Exit status 0 when every sample is equal. With --late MAX (first)
//       the sound may begin up to MAX samples into the render.
//   pd_sounds moments SOURCE RENDER CUE_MS PLAY_AT GAIN_AT GAIN GAIN_MS SEEK_AT SEEK_MS STOP_AT STOP_MS ORIGIN
//       checks a mono RENDER (recorded by a tabwrite~ started at the
//       logical time ORIGIN ms, so from the start of the block that holds
//       it, 64 frames a block) of a player
//       that was sent, at the logical times PLAY_AT, GAIN_AT, SEEK_AT and
//       STOP_AT (ms), the cue that starts CUE_MS into SOURCE, "gain GAIN
//       GAIN_MS", "seek SEEK_MS" and "stop STOP_MS": each takes effect on
//       the sample that its time falls on (the time times the rate,
//       rounded down), the sound exact between the moves.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

struct fixture {
    const char *name;
    int format;
    int channels;
    long frames = 3000;
};

// Every container and encoding, each in the container's usual byte order
// and the other one where the container has it.
const fixture fixtures_made[] = {
    {"aiff16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
    {"aiff24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1},
    {"aiff32.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 2},
    {"aiff8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1},
    {"aifc_sowt.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2},
    {"aifc_float.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2},
    {"aifc_double.aiff", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 1},
    {"aifc_ulaw.aiff", SF_FORMAT_AIFF | SF_FORMAT_ULAW, 1},
    {"aifc_alaw.aiff", SF_FORMAT_AIFF | SF_FORMAT_ALAW, 1},
    {"wav16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
    {"wav24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
    {"wav32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1},
    {"wav8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
    {"wav_float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
    {"wav_double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1},
    {"wav_ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1},
    {"wav_alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1},
    {"rifx16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2},
    {"au16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2},
    {"au24.au", SF_FORMAT_AU | SF_FORMAT_PCM_24, 1},
    {"au_float.au", SF_FORMAT_AU | SF_FORMAT_FLOAT, 1},
    {"au_ulaw.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1},
    {"au_alaw.au", SF_FORMAT_AU | SF_FORMAT_ALAW, 2},
    {"sd2_16.sd2", SF_FORMAT_SD2 | SF_FORMAT_PCM_16, 2},
    {"sd2_24.sd2", SF_FORMAT_SD2 | SF_FORMAT_PCM_24, 1},
    // Far longer than a cue's preloaded buffer: a player streams the rest.
    {"long16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 100000},
    // One channel of the same, for renders of mono players.
    {"mono16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 30000},
};

int make(const std::filesystem::path &folder) {
    std::filesystem::create_directories(folder);
    for (const fixture &f : fixtures_made) {
        const fixtures::written_sound w = fixtures::write_sound(folder / f.name, f.format, f.channels, 44100, f.frames);
        if (!w.ok) {
            std::fprintf(stderr, "%s: %s\n", f.name, w.error.c_str());
            return 1;
        }
        std::printf("%s %d\n", f.name, f.channels);
    }
    return 0;
}

int compare(const std::filesystem::path &source, long first, long end, long length,
            const std::vector<std::filesystem::path> &renders, long late) {
    SF_INFO info{};
    SNDFILE *f = sf_open(source.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", source.c_str());
        return 1;
    }
    sf_close(f);
    const std::vector<double> src = fixtures::read_sound(source);
    const int channels = info.channels;
    if (static_cast<int>(renders.size()) != channels) {
        std::fprintf(stderr, "%zu renders for %d channels\n", renders.size(), channels);
        return 1;
    }
    std::vector<std::vector<double>> gots;
    for (int c = 0; c < channels; ++c) {
        gots.push_back(fixtures::read_sound(renders[static_cast<size_t>(c)]));
        if (static_cast<long>(gots.back().size()) != length) {
            std::fprintf(stderr, "%s: %zu samples, expected %ld\n", renders[static_cast<size_t>(c)].c_str(),
                         gots.back().size(), length);
            return 1;
        }
    }
    // With --late: the sound may begin up to `late` frames into the render
    // (a play that lands on its message's sample inside the block where the
    // recording began); silence before it, the source exactly from there.
    long offset = 0;
    if (late > 0) {
        long lead = 0;  // the source's own silence at the region's start
        while (first + lead < end) {
            bool silent = true;
            for (int c = 0; c < channels; ++c)
                silent = silent && src[static_cast<size_t>((first + lead) * channels + c)] == 0.0;
            if (!silent) break;
            ++lead;
        }
        offset = length;
        for (const auto &got : gots)
            for (long i = 0; i < offset; ++i)
                if (got[static_cast<size_t>(i)] != 0.0) offset = i;
        offset -= lead;
        if (offset < 0 || offset > late) {
            std::fprintf(stderr, "the sound begins at sample %ld of the render, not within %ld\n", offset, late);
            return 1;
        }
        std::printf("the sound begins at sample %ld of the render\n", offset);
    }
    int bad = 0;
    for (int c = 0; c < channels; ++c) {
        const std::vector<double> &got = gots[static_cast<size_t>(c)];
        for (long i = 0; i < length; ++i) {
            const long frame = first + i - offset;
            // What a 32-bit float path gives: libsndfile's decode, narrowed.
            const float want = i >= offset && frame < end ? static_cast<float>(src[static_cast<size_t>(frame * channels + c)]) : 0.0f;
            const float have = static_cast<float>(got[static_cast<size_t>(i)]);
            if (have != want && bad++ < 5)
                std::fprintf(stderr, "channel %d sample %ld (frame %ld): %.9g, expected %.9g\n", c, i, frame,
                             static_cast<double>(have), static_cast<double>(want));
        }
    }
    if (bad != 0) {
        std::fprintf(stderr, "%d samples differ\n", bad);
        return 1;
    }
    return 0;
}

// The sample of the render on which a message sent at `ms` takes effect: its
// logical time times the rate, rounded down. Pure Data reads the time as a
// 32-bit float.
long sample_at(const char *ms) { return static_cast<long>(std::floor(static_cast<double>(std::strtof(ms, nullptr)) * 44.1)); }
long frames_of(const char *ms) { return static_cast<long>(std::ceil(std::strtod(ms, nullptr) * 44.1)); }

int moments(char **argv) {
    const std::vector<double> src = fixtures::read_sound(argv[0]);
    const std::vector<double> got = fixtures::read_sound(argv[1]);
    const long cue = static_cast<long>(std::lround(std::strtod(argv[2], nullptr) * 44.1));
    const long origin = sample_at(argv[11]) / 64 * 64;
    const long play = sample_at(argv[3]) - origin, gain_at = sample_at(argv[4]) - origin,
               seek_at = sample_at(argv[7]) - origin, stop_at = sample_at(argv[9]) - origin;
    const float gain = std::strtof(argv[5], nullptr);
    const long gain_frames = frames_of(argv[6]), seek = frames_of(argv[8]), stop_frames = frames_of(argv[10]);
    const long length = static_cast<long>(got.size());
    // Moves of at most the declick time (64 frames) or their own length,
    // with room to spare; the sound is exact again after them.
    const long settle = 2 * 64;
    if (!(0 <= play && play < gain_at && gain_at + gain_frames + settle < seek_at && seek_at + settle < stop_at &&
          stop_at + stop_frames + settle < length && cue + seek + stop_at < static_cast<long>(src.size()))) {
        std::fprintf(stderr, "the moments do not fit the render (%ld samples)\n", length);
        return 2;
    }
    auto source = [&](long frame) { return static_cast<float>(src[static_cast<size_t>(frame)]); };
    auto have = [&](long i) { return static_cast<float>(got[static_cast<size_t>(i)]); };
    // What the first play, and the play from the seek, give at sample i.
    auto first = [&](long i) { return source(cue + i - play); };
    auto second = [&](long i) { return source(cue + seek + i - seek_at); };
    int bad = 0;
    auto expect = [&](bool ok, const char *what, long i, float want) {
        if (ok) return;
        if (bad++ < 8)
            std::fprintf(stderr, "%s: sample %ld is %.9g (the sound there %.9g)\n", what, i, static_cast<double>(have(i)),
                         static_cast<double>(want));
    };
    if (source(cue) == 0.0f) {
        std::fprintf(stderr, "the cue's first frame is silent: its start cannot be seen\n");
        return 2;
    }
    std::printf("play %ld, gain %ld, seek %ld, stop %ld from sample %ld (frames %ld, %ld, %ld, %ld of their blocks)\n",
                play, gain_at, seek_at, stop_at, origin, play % 64, gain_at % 64, seek_at % 64, stop_at % 64);
    std::fflush(stdout);
    // The play: silence, then the cue from its first frame on the play's sample.
    for (long i = 0; i < play; ++i) expect(have(i) == 0.0f, "before the play", i, 0.0f);
    for (long i = play; i < gain_at; ++i) expect(have(i) == first(i), "the play", i, first(i));
    // The gain: the move begins on its sample and stays between the two
    // gains; then the sound times the new gain, exactly.
    expect(have(gain_at) != first(gain_at), "the gain's first sample", gain_at, first(gain_at));
    for (long i = gain_at; i < gain_at + gain_frames; ++i) {
        const float a = std::fabs(have(i)), hi = std::fabs(first(i)), lo = hi * std::min(gain, 1.0f);
        expect(a <= std::max(hi, hi * gain) * (1 + 1e-6f) && a >= lo * (1 - 1e-6f), "the gain's move", i, first(i));
    }
    for (long i = gain_at + gain_frames + 1; i < seek_at; ++i)
        expect(have(i) == first(i) * gain, "after the gain", i, first(i) * gain);
    // The seek: the old play up to its sample, which is the first of the
    // crossfade; then the cue from the seek's position, at the gain.
    expect(have(seek_at) != first(seek_at) * gain, "the seek's first sample", seek_at, first(seek_at) * gain);
    for (long i = seek_at + settle; i < stop_at; ++i)
        expect(have(i) == second(i) * gain, "after the seek", i, second(i) * gain);
    // The stop: its fade begins on its sample, never louder than the sound,
    // and silence after it.
    expect(have(stop_at) != second(stop_at) * gain, "the stop's first sample", stop_at, second(stop_at) * gain);
    for (long i = stop_at; i < stop_at + stop_frames; ++i)
        expect(std::fabs(have(i)) <= std::fabs(second(i) * gain) * (1 + 1e-6f), "the stop's fade", i, second(i) * gain);
    for (long i = stop_at + stop_frames + 64; i < length; ++i) expect(have(i) == 0.0f, "after the stop", i, 0.0f);
    if (bad != 0) {
        std::fprintf(stderr, "%d samples wrong\n", bad);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 14 && std::string(argv[1]) == "moments") return moments(argv + 2);
    if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
    if (argc >= 7 && std::string(argv[1]) == "compare") {
        int a = 2;
        long late = 0;
        if (argc >= 9 && std::string(argv[2]) == "--late") {
            late = std::atol(argv[3]);
            a = 4;
        }
        std::vector<std::filesystem::path> renders(argv + a + 4, argv + argc);
        return compare(argv[a], std::atol(argv[a + 1]), std::atol(argv[a + 2]), std::atol(argv[a + 3]), renders, late);
    }
    std::fprintf(stderr, "usage: pd_sounds make FOLDER | compare [--late MAX] SOURCE FIRST END LENGTH RENDER... |\n"
                         "       moments SOURCE RENDER CUE_MS PLAY_AT GAIN_AT GAIN GAIN_MS SEEK_AT SEEK_MS STOP_AT STOP_MS ORIGIN_MS\n");
    return 2;
}
