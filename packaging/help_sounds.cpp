// help_sounds DIR: writes the sounds that the help patches and the first-run
// example play, with libsndfile, into DIR (made when missing):
//
//   voice.aiff  2 s, mono, 16-bit AIFF: a sung line of four vowels
//               (a pulse train through three formant filters);
//   drums.wav   2 s, stereo, 16-bit WAVE: one bar of kick, snare and hi-hat
//               at 120 beats a minute.
//
// Both at 44100 Hz, Pure Data's default rate, so that a player plays them at
// speed 1. They are made here from nothing but arithmetic, so they carry no
// one else's rights; every run writes the same samples (the noise comes from
// a fixed random start).
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int rate = 44100;
constexpr double two_pi = 2 * std::numbers::pi;

// A two-pole resonator at hz with the given bandwidth, unity gain at its
// centre.
struct resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void tune(double hz, double bandwidth) {
        const double r = std::exp(-std::numbers::pi * bandwidth / rate);
        a1 = 2 * r * std::cos(two_pi * hz / rate);
        a2 = -r * r;
        gain = 1 - r;
    }
    double step(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Linear attack and release around a held level.
double envelope(double t, double length, double attack, double release) {
    if (t < 0 || t >= length) return 0;
    double level = 1;
    if (t < attack) level = t / attack;
    if (length - t < release) level = std::min(level, (length - t) / release);
    return level;
}

void normalise(std::vector<float> &samples, double peak) {
    float most = 0;
    for (float s : samples) most = std::max(most, std::fabs(s));
    if (most > 0)
        for (float &s : samples) s = static_cast<float>(s * peak / most);
}

// Four vowels (formants of a low voice, Hz), 0.5 s each, on a falling line
// of notes with a slow vibrato.
std::vector<float> voice() {
    struct vowel {
        double f1, f2, f3, pitch;
    };
    const vowel vowels[] = {{730, 1090, 2440, 196.0}, {530, 1840, 2480, 174.6},
                            {270, 2290, 3010, 164.8}, {570, 840, 2410, 146.8}};
    const double part = 0.5;
    const size_t frames = static_cast<size_t>(4 * part * rate);
    std::vector<float> out(frames);
    resonator f[3];
    double phase = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int k = std::min(3, static_cast<int>(t / part));
        const vowel &v = vowels[k];
        f[0].tune(v.f1, 90);
        f[1].tune(v.f2, 110);
        f[2].tune(v.f3, 170);
        const double hz = v.pitch * (1 + 0.012 * std::sin(two_pi * 5.5 * t));
        phase += hz / rate;
        if (phase >= 1) phase -= 1;
        // A glottal-like pulse: a raised cosine for 40% of the period.
        const double pulse = phase < 0.4 ? 0.5 * (1 - std::cos(two_pi * phase / 0.4)) - 0.4 : -0.4;
        const double sung = f[0].step(pulse) + 0.6 * f[1].step(pulse) + 0.25 * f[2].step(pulse);
        const double local = t - k * part;
        out[i] = static_cast<float>(sung * envelope(local, part, 0.03, 0.06));
    }
    normalise(out, 0.5);
    return out;
}

// A fixed sequence of noise values in [-1, 1).
struct noise {
    std::uint32_t state = 0x2545f491u;
    double next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    }
};

// One bar at 120 beats a minute: kick on 1 and 3, snare on 2 and 4, a
// closed hi-hat on every eighth; kick in the middle, snare a little to the
// left, hi-hat to the right.
std::vector<float> drums() {
    const size_t frames = 2 * rate;
    std::vector<float> out(frames * 2, 0.0f);
    noise n;
    auto add = [&](size_t at, double seconds, double pan, auto voice_at) {
        const double left = std::sqrt((1 - pan) / 2), right = std::sqrt((1 + pan) / 2);
        const size_t length = static_cast<size_t>(seconds * rate);
        for (size_t i = 0; i < length && at + i < frames; ++i) {
            const double v = voice_at(static_cast<double>(i) / rate);
            out[2 * (at + i)] += static_cast<float>(v * left);
            out[2 * (at + i) + 1] += static_cast<float>(v * right);
        }
    };
    const size_t beat = rate / 2, eighth = rate / 4;
    for (size_t b : {size_t{0}, 2 * beat}) {
        double phase = 0;
        add(b, 0.45, 0, [&](double t) {
            phase += (45 + 75 * std::exp(-t / 0.03)) / rate;
            return 0.9 * std::exp(-t / 0.12) * std::sin(two_pi * phase);
        });
    }
    for (size_t b : {beat, 3 * beat}) {
        resonator body;
        body.tune(190, 40);
        add(b, 0.3, -0.3, [&](double t) {
            const double x = n.next();
            return std::exp(-t / 0.06) * (0.45 * x + 3.0 * body.step(x));
        });
    }
    for (size_t e = 0; e < 8; ++e) {
        double last = 0;
        add(e * eighth, 0.08, 0.5, [&](double t) {
            const double x = n.next(), high = x - last;  // a first difference: the highs of the noise
            last = x;
            return 0.2 * std::exp(-t / 0.015) * high;
        });
    }
    normalise(out, 0.7);
    return out;
}

bool write(const std::filesystem::path &path, int format, int channels, const std::vector<float> &samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "help_sounds: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels));
    const bool ok = sf_writef_float(f, samples.data(), frames) == frames;
    if (!ok) std::fprintf(stderr, "help_sounds: %s: %s\n", path.c_str(), sf_strerror(f));
    return sf_close(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: help_sounds DIR\n"
                     "writes voice.aiff and drums.wav, the help patches' sounds, into DIR\n");
        return argc == 2 ? 0 : 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "help_sounds: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const bool ok = write(dir / "voice.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, voice()) &&
                    write(dir / "drums.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, drums());
    return ok ? 0 : 1;
}
