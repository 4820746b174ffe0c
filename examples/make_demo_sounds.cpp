// make_demo_sounds DIR: writes the short musical sounds that the demo script
// preloads, one in each file layout the host reads, into DIR (made when
// missing). Every run writes the same bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

#include "sound_writers.h"

namespace {

using demo::sound;

// Renders short sounds as float samples in memory and hands each to a writer that encodes it for
// one container. The generators share one pattern: a silent buffer of the final length, then one
// or more voices summed into it, each a function of time in seconds. A table pairs every file name
// with a closure that renders and encodes on demand. The main routine makes the folder, then runs
// the closures in table order and stops at the first failure. No randomness or clock enters the
// samples.
double note_hz(int midi_note) { return 440.0 * std::pow(2.0, (midi_note - 69) / 12.0); }

// A linear attack and release around a held level, so that no sound starts
// or stops with a click of its own.
double envelope(double t, double length, double attack, double release) {
    // Zero outside the half-open span [0, length) lets callers pass a shifted time: the arpeggio
    // gives t - begin, so a note is silent before its slot and after it.
    if (t < 0 || t >= length) return 0;
    double level = 1;
    if (t < attack) level = t / attack;
    // Taking the smaller ramp keeps the level continuous when attack and release overlap in a
    // short sound. With length 2 and release 0.05, t = 1.975 gives 0.025 / 0.05 = 0.5.
    if (length - t < release) level = std::min(level, (length - t) / release);
    return level;
}

// Rounds to whole frames before multiplying by the channels, so the buffer never ends in a partial
// frame: 1.5 s at 22050 Hz is 33075 frames.
sound blank(int rate, int channels, double seconds) {
    sound s;
    s.sample_rate = rate;
    s.channels = channels;
    s.samples.assign(static_cast<size_t>(std::lround(seconds * rate)) * static_cast<size_t>(channels), 0.0f);
    return s;
}

// Adds a voice: value(t) for every frame, spread over the channels by pan
// (-1 left, 0 centre, 1 right; mono sounds ignore it).
void add_voice(sound &s, double pan, const std::function<double(double)> &value) {
    const size_t frames = s.frames();
    // Equal-power panning: the squares of the two gains add up to 1, so loudness holds across the
    // stereo field. Centre gives about 0.707 on each side; pan -0.8 gives about 0.949 left and
    // 0.316 right.
    const double left = s.channels == 2 ? std::sqrt((1 - pan) / 2) : 1;
    const double right = s.channels == 2 ? std::sqrt((1 + pan) / 2) : 1;
    for (size_t i = 0; i < frames; ++i) {
        const double v = value(static_cast<double>(i) / s.sample_rate);
        float *frame = &s.samples[i * static_cast<size_t>(s.channels)];
        // Adds to what is there, so voices can overlap; the buffer must start out silent.
        frame[0] += static_cast<float>(v * left);
        if (s.channels == 2) frame[1] += static_cast<float>(v * right);
    }
}

double sine(double hz, double t) { return std::sin(2 * std::numbers::pi * hz * t); }

sound tone(int rate, double hz, double seconds, double level) {
    sound s = blank(rate, 1, seconds);
    add_voice(s, 0, [=](double t) { return level * envelope(t, seconds, 0.01, 0.05) * sine(hz, t); });
    return s;
}

// The notes held together, each with a soft second partial, spread from left
// to right across a stereo sound.
sound chord(int rate, int channels, const std::vector<int> &notes, double seconds) {
    sound s = blank(rate, channels, seconds);
    // Dividing by the number of notes bounds the sum: each note peaks at no more than 1.3 times
    // its level, so the whole chord stays within 0.6 * 1.3 = 0.78.
    const double level = 0.6 / static_cast<double>(notes.size());
    for (size_t n = 0; n < notes.size(); ++n) {
        const double hz = note_hz(notes[n]);
        // Three notes land at -0.8, 0 and 0.8. A single note is centred, which also avoids
        // dividing by zero.
        const double pan = notes.size() > 1 ? -0.8 + 1.6 * static_cast<double>(n) / static_cast<double>(notes.size() - 1) : 0;
        add_voice(s, pan, [=](double t) {
            return level * envelope(t, seconds, 0.05, 0.4) * (sine(hz, t) + 0.3 * sine(2 * hz, t));
        });
    }
    return s;
}

// The notes one after the other, each for note_seconds.
sound arpeggio(int rate, const std::vector<int> &notes, double note_seconds) {
    sound s = blank(rate, 1, note_seconds * static_cast<double>(notes.size()));
    for (size_t n = 0; n < notes.size(); ++n) {
        const double hz = note_hz(notes[n]);
        const double begin = note_seconds * static_cast<double>(n);
        add_voice(s, 0, [=](double t) {
            // The envelope runs on the note's own time but the sine on the sound's, so a note may
            // begin at any phase; the attack from zero hides the jump.
            return 0.5 * envelope(t - begin, note_seconds, 0.005, 0.1) * sine(hz, t);
        });
    }
    return s;
}

// A short decaying blip on every beat, higher on the first beat of each bar.
sound click_track(int rate, double bpm, int beats, int beats_per_bar) {
    const double beat = 60.0 / bpm;
    sound s = blank(rate, 1, beat * beats);
    for (int b = 0; b < beats; ++b) {
        const double begin = beat * b;
        // With 4 beats per bar, beats 0 and 4 of 8 get the higher pitch.
        const double hz = b % beats_per_bar == 0 ? 1760.0 : 880.0;
        add_voice(s, 0, [=](double t) {
            const double u = t - begin;
            // Time is counted from the beat, so every blip starts at phase zero. At the 0.03 s
            // cut-off the decay has reached exp(-6), about 0.0025, too low for the cut to be
            // heard.
            return u < 0 || u > 0.03 ? 0.0 : 0.8 * std::exp(-u * 200) * sine(hz, u);
        });
    }
    return s;
}

// Inharmonic partials that die away, the longest-lived lowest.
sound bell(int rate, double hz, double seconds) {
    sound s = blank(rate, 1, seconds);
    const double ratios[] = {1.0, 2.76, 5.4, 8.93};
    const double levels[] = {0.5, 0.25, 0.12, 0.06};
    for (size_t p = 0; p < std::size(ratios); ++p) {
        // Decay rates run 2, 4, 6, 8 per second: after one second the lowest partial keeps about
        // 0.135 of its level, the highest about 0.0003.
        const double f = hz * ratios[p], a = levels[p], decay = 2.0 + 2.0 * static_cast<double>(p);
        add_voice(s, 0, [=](double t) { return a * envelope(t, seconds, 0.002, 0.05) * std::exp(-t * decay) * sine(f, t); });
    }
    return s;
}

struct demo_file {
    std::string name;
    std::string what;
    std::function<std::vector<uint8_t>()> bytes;
};

// The closures capture by value because they are called after this function has returned.
std::vector<demo_file> demo_files() {
    using demo::aifc_encoding;
    using demo::next_encoding;
    const int a3 = 57, c4 = 60, d4 = 62, e4 = 64, f4 = 65, g4 = 67, a4 = 69, c5 = 72;
    // Shared by the last two entries: the data fork has no header, so the rate and channel count
    // in the AppleDouble file must describe the same sound.
    auto sd2_chord = [=] { return chord(44100, 2, {d4, f4, a4}, 2.0); };
    return {
        {"tone_a440.aiff", "AIFF, 16-bit mono, 44100 Hz: a 440 Hz sine, 2 s",
         [] { return demo::aiff_pcm16(tone(44100, 440.0, 2.0, 0.5)); }},
        {"chord_c_major.wav", "WAVE, 16-bit stereo, 44100 Hz: a C major chord, 3 s",
         [=] { return demo::wave_pcm(chord(44100, 2, {c4, e4, g4, c5}, 3.0), 16); }},
        {"arpeggio_24bit.wav", "WAVE, 24-bit mono, 48000 Hz: an A minor arpeggio, 2 s",
         [=] { return demo::wave_pcm(arpeggio(48000, {a3, c4, e4, a4, c5, a4, e4, c4}, 0.25), 24); }},
        {"clicks_120bpm.aifc", "AIFF-C sowt, 16-bit mono, 22050 Hz: a click track at 120 bpm, 4 s",
         [] { return demo::aifc(click_track(22050, 120.0, 8, 4), aifc_encoding::sowt16); }},
        {"pad_fl32.aifc", "AIFF-C fl32, 32-bit float stereo, 48000 Hz: an F major chord, 2 s",
         [=] { return demo::aifc(chord(48000, 2, {f4, a4, c5}, 2.0), aifc_encoding::fl32); }},
        {"bell_mulaw.au", "NeXT/Sun mu-law mono, 8000 Hz: a bell, 2 s",
         [] { return demo::next_sun(bell(8000, 523.25, 2.0), next_encoding::mulaw, "bell"); }},
        {"low_tone.snd", "NeXT/Sun 16-bit mono, 22050 Hz: a 110 Hz sine, 1.5 s",
         [] { return demo::next_sun(tone(22050, 110.0, 1.5, 0.6), next_encoding::pcm16, "low tone"); }},
        {"chord_d_minor.sd2", "Sound Designer II, 16-bit stereo, 44100 Hz: a D minor chord, 2 s",
         [=] { return demo::sd2_data_fork(sd2_chord()); }},
        {"._chord_d_minor.sd2", "its resource fork and Finder information (type Sd2f), as an AppleDouble file",
         [=] { return demo::sd2_apple_double(sd2_chord()); }},
    };
}

}  // namespace

namespace {
const char usage[] =
    "usage: make_demo_sounds DIR\n"
    "Writes the demo's sound files (every format the demo script plays) into\n"
    "DIR, which is made when missing. A folder whose name begins with '-' is\n"
    "given as ./-NAME.\n"
    "  -h, --help   show this text and exit\n";
}  // namespace

int main(int argc, char **argv) {
    // Tested before the check below, which would turn away any argument starting with '-' as a
    // usage error.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The count is tested first, so argv[1] is read only when it exists. Usage errors exit with 2,
    // failures to write with 1.
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    // A folder that already exists leaves ec clear, so the program can be run again over its own
    // output.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "make_demo_sounds: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    // Each sound is rendered only when its turn comes and released after writing. Files written
    // before a failure stay on disk.
    for (const demo_file &f : demo_files()) {
        std::string err;
        if (!demo::write_file(dir / f.name, f.bytes(), &err)) {
            std::fprintf(stderr, "make_demo_sounds: %s\n", err.c_str());
            return 1;
        }
        std::printf("%-20s %s\n", f.name.c_str(), f.what.c_str());
    }
    return 0;
}
