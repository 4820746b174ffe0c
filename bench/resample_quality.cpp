// The resampler's quality, each figure printed beside its goal, for the two
// kernels of cueplay~ (`interp best` and `interp fast`), today's Catmull-Rom
// for comparison, and, for reference, sox's `rate -v` and libsamplerate's
// best sinc.
//
// Sources are WAV files written with libsndfile (32-bit float, and 16-bit
// with TPDF dither for the noise floor) at -6 dBFS and read back with
// libsndfile. A kernel is measured directly: the whole file is its window and
// it is asked for runs of 64 outputs at the positions a play gives (origin +
// k x speed). With CUEHOST set to a cuehost program (and CUEDEX_PLUGINS to
// its plug-in folder, if not beside it) every figure of the two kernels is
// measured again through the player itself: cuehost renders the file played
// by cueplay~ at the cue's factor (or at another engine rate), records the
// output, and libsndfile reads it.
//
// The measures (frequencies as fractions of the sample rate, cycles per
// frame; "speed" is source frames per output frame):
//  - THD+N of a 1 kHz tone: everything but the tone (its harmonics, images,
//    aliases, noise, over the whole band) against the tone, found by a least
//    squares fit of the tone at its known frequency;
//  - alias: tones whose output would lie above the output's Nyquist (from
//    just above it to the source's Nyquist, eight of them): the loudest
//    output against the tone's level;
//  - flatness: tones up to 0.45 of the slower of the source's and the
//    output's rate (0.9 of that Nyquist): the largest gain away from 0 dB;
//  - 16-bit noise floor: THD+N of a 16-bit 1 kHz tone (libsndfile's rounding
//    of the float tone, no dither), beside the same file played at speed 1
//    (the exact copy: the file itself);
//  - no clipping: the peak of a float file whose 100 Hz tone peaks at 1.5.
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "player/resample_kernels.h"

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double level = 0.5;  // -6 dBFS
constexpr int engine_rate = 44100;

using samples = std::vector<float>;

// Today's 4-point Catmull-Rom, as cueplay~ has played until now, without
// its hold to [-1, 1]: the comparison's baseline.
class catmull_rom final : public player::resampler {
public:
    int32_t taps_before(double) const override { return 1; }
    int32_t taps_after(double) const override { return 2; }
    void render(const player::resample_request &r) const override {
        for (int32_t k = 0; k < r.n; ++k) {
            const int32_t i = static_cast<int32_t>(r.pos[k]);
            const float t = static_cast<float>(r.pos[k] - i);
            const float t2 = t * t, t3 = t2 * t;
            const float w0 = t2 - 0.5f * (t + t3), w1 = 1.0f - 2.5f * t2 + 1.5f * t3;
            const float w2 = 0.5f * t + 2.0f * t2 - 1.5f * t3, w3 = 0.5f * (t3 - t2);
            for (int32_t c = 0; c < r.n_outs; ++c) {
                const float *q = r.src + static_cast<int64_t>(i - 1) * r.channels + c;
                r.outs[c][k] = w0 * q[0] + w1 * q[r.channels] + w2 * q[2 * r.channels] + w3 * q[3 * r.channels];
            }
        }
    }
};

// A file of one tone, written with libsndfile (a 16-bit one from floats by
// libsndfile's own conversion, which rounds without dither).
void tone_file(const std::filesystem::path &file, int rate, double hz, bool pcm16, double seconds = 2.0,
               double peak = level) {
    const int frames = static_cast<int>(rate * seconds);
    std::vector<double> x(static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) x[static_cast<size_t>(n)] = peak * std::sin(2 * pi * hz / rate * n + 0.3);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "resample_quality: cannot write %s\n", file.c_str());
        std::exit(1);
    }
    std::vector<float> v(x.begin(), x.end());
    sf_writef_float(f, v.data(), frames);
    sf_close(f);
}

samples read_file(const std::filesystem::path &file, int *rate = nullptr) {
    SF_INFO info{};
    SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "resample_quality: cannot read %s\n", file.c_str());
        return {};
    }
    std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    if (rate != nullptr) *rate = info.samplerate;
    samples x(static_cast<size_t>(info.frames));
    for (sf_count_t n = 0; n < info.frames; ++n) x[static_cast<size_t>(n)] = all[static_cast<size_t>(n * info.channels)];
    return x;
}

// The kernel plays the source at `speed`, as a play does: runs of 64
// outputs, positions origin + k x speed from the first position its taps
// allow (the last, backwards), until the last one they allow.
samples play_kernel(const player::resampler &k, const samples &src, double speed) {
    const int32_t before = k.taps_before(speed), after = k.taps_after(speed);
    const double first = before, last = static_cast<double>(src.size()) - after - 1;
    const double origin = speed > 0 ? first : last;
    const int64_t n = static_cast<int64_t>((last - first) / std::fabs(speed));
    samples out(static_cast<size_t>(n));
    std::vector<double> pos(64);
    for (int64_t k0 = 0; k0 < n; k0 += 64) {
        const int32_t m = static_cast<int32_t>(std::min<int64_t>(64, n - k0));
        for (int32_t j = 0; j < m; ++j) pos[static_cast<size_t>(j)] = origin + static_cast<double>(k0 + j) * speed;
        float *outs[1] = {out.data() + k0};
        player::resample_request r;
        r.src = src.data();
        r.channels = 1;
        r.src_frames = static_cast<int32_t>(src.size());
        r.pos = pos.data();
        r.n = m;
        r.speed = speed;
        r.outs = outs;
        r.n_outs = 1;
        k.render(r);
    }
    return out;
}

samples play_libsamplerate(const samples &src, double speed) {
    samples out(static_cast<size_t>(static_cast<double>(src.size()) / speed) + 16);
    SRC_DATA d{};
    d.data_in = src.data();
    d.input_frames = static_cast<long>(src.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = 1.0 / speed;
    if (src_simple(&d, SRC_SINC_BEST_QUALITY, 1) != 0) return {};
    out.resize(static_cast<size_t>(d.output_frames_gen));
    return out;
}

// sox resamples the file as if its rate were rate x factor, to the engine's.
samples play_sox(const std::filesystem::path &in, const std::filesystem::path &out, int rate, double factor) {
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "sox -r %.10g '%s' -e floating-point -b 32 -r %d '%s' rate -v 2>/dev/null",
                  rate * factor, in.c_str(), engine_rate, out.c_str());
    if (std::system(cmd) != 0) return {};
    return read_file(out);
}

// Least squares fit of a tone of nu cycles per frame (and a constant) to
// x[from, to): its amplitude and what is left.
struct fit_result {
    double amplitude = 0, residual_rms = 0;
};

fit_result fit(const samples &x, double nu, size_t from, size_t to) {
    double m[3][3] = {}, v[3] = {};
    for (size_t n = from; n < to; ++n) {
        const double ph = 2 * pi * std::fmod(nu * static_cast<double>(n), 1.0);
        const double b[3] = {std::cos(ph), std::sin(ph), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += b[i] * x[n];
            for (int j = 0; j < 3; ++j) m[i][j] += b[i] * b[j];
        }
    }
    // Gaussian elimination of the 3 x 3 system.
    for (int i = 0; i < 3; ++i) {
        for (int r = i + 1; r < 3; ++r) {
            const double q = m[r][i] / m[i][i];
            for (int c = i; c < 3; ++c) m[r][c] -= q * m[i][c];
            v[r] -= q * v[i];
        }
    }
    double c[3];
    for (int i = 2; i >= 0; --i) {
        double s = v[i];
        for (int j = i + 1; j < 3; ++j) s -= m[i][j] * c[j];
        c[i] = s / m[i][i];
    }
    double e = 0;
    for (size_t n = from; n < to; ++n) {
        const double ph = 2 * pi * std::fmod(nu * static_cast<double>(n), 1.0);
        const double d = x[n] - (c[0] * std::cos(ph) + c[1] * std::sin(ph) + c[2]);
        e += d * d;
    }
    fit_result f;
    f.amplitude = std::hypot(c[0], c[1]);
    f.residual_rms = std::sqrt(e / static_cast<double>(to - from));
    return f;
}

// The part of an output that is measured: its edges (a library's start-up,
// a play's first and last frames) left out.
constexpr size_t edge = 2048;

double thd_n(const samples &y, double nu) {
    if (y.size() < 3 * edge) return NAN;
    const fit_result f = fit(y, nu, edge, y.size() - edge);
    return 20 * std::log10(f.amplitude / std::sqrt(2.0) / f.residual_rms);
}

double gain_db(const samples &y, double nu) {
    if (y.size() < 3 * edge) return NAN;
    return 20 * std::log10(fit(y, nu, edge, y.size() - edge).amplitude / level);
}

// The output's level against the tone's; an output of nothing but zeros
// reads as -300 dB.
double rms_db(const samples &y) {
    if (y.size() < 3 * edge) return NAN;
    double e = 0;
    for (size_t n = edge; n < y.size() - edge; ++n) e += static_cast<double>(y[n]) * y[n];
    if (e == 0) return -300;
    return 20 * std::log10(std::sqrt(e / static_cast<double>(y.size() - 2 * edge)) / (level / std::sqrt(2.0)));
}

// A way of playing a file at a speed: the file's path, its rate, the factor
// (speed = factor x rate / 44100), and what it gives.
using player_fn = std::function<samples(const std::filesystem::path &, int rate, double factor)>;

struct way {
    std::string name;
    player_fn play;
    bool goals;  // the figures are held to the kernel's goals
    double thd_goal;
};

std::filesystem::path folder;
int file_count = 0;

std::filesystem::path fresh(const char *what) {
    return folder / (std::string(what) + std::to_string(file_count++) + ".wav");
}

// Playing through cueplay~ in cuehost, when CUEHOST names it.
samples play_cuehost(const char *interp, const std::filesystem::path &file, int rate, double factor) {
    const char *host = std::getenv("CUEHOST");
    if (host == nullptr) return {};
    const std::filesystem::path out = fresh("host"), script = fresh("script");
    SF_INFO info{};
    SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    sf_close(f);
    const double seconds = static_cast<double>(info.frames) / rate / std::fabs(factor) - 0.1;
    // Backwards plays from the cue's end: the file's last whole millisecond.
    const long end_ms = factor < 0 ? static_cast<long>(static_cast<double>(info.frames) * 1000 / rate) : 0;
    FILE *s = std::fopen(script.c_str(), "w");
    if (s == nullptr) return {};
    std::fprintf(s,
                 "new cuedex~ show\n"
                 "show preload 2 %s 0 %ld 0 %.10g\n"
                 "sync\n"
                 "new cueplay~ show\n"
                 "@2 interp %s\n"
                 "record %s @2\n"
                 "@2 2\n"
                 "render %.6f\n"
                 "record off\n",
                 file.filename().c_str(), end_ms, factor, interp, out.c_str(), seconds);
    std::fclose(s);
    std::string cmd = std::string(host) + " --strict --rate " + std::to_string(engine_rate);
    if (const char *plugins = std::getenv("CUEDEX_PLUGINS"); plugins == nullptr)
        cmd += " --plugins " + (std::filesystem::path(host).parent_path().parent_path() / "plugins").string();
    if (const char *plugins = std::getenv("CUEDEX_PLUGINS")) cmd += std::string(" --plugins ") + plugins;
    cmd += " -p " + folder.string() + " " + script.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
}

void row(const char *measure, const std::string &who, double value, const char *unit, const char *goal_text,
         bool have_goal, bool ok) {
    if (std::isnan(value)) {
        std::printf("  %-34s %-22s %10s        %s\n", measure, who.c_str(), "n/a", goal_text);
        return;
    }
    std::printf("  %-34s %-22s %10.2f %-4s   %-18s %s\n", measure, who.c_str(), value, unit, goal_text,
                have_goal ? (ok ? "ok" : "MISSED") : "");
}

}  // namespace

int main() {
    bench::temp_folder dir;
    folder = dir.path();
    int failures = 0;

    const player::resampler &best = player::best_resampler();
    const player::resampler &fast = player::fast_resampler();
    static const catmull_rom cr;

    auto kernel = [](const player::resampler &k) {
        return [&k](const std::filesystem::path &f, int rate, double factor) {
            return play_kernel(k, read_file(f), factor * rate / engine_rate);
        };
    };
    std::vector<way> methods = {
        {"best (kernel)", kernel(best), true, 120},
        {"fast (kernel)", kernel(fast), true, 100},
        {"Catmull-Rom (kernel)", kernel(cr), false, 0},
    };
    if (std::getenv("CUEHOST") != nullptr) {
        methods.push_back({"best (player)", [](auto &f, int r, double s) { return play_cuehost("best", f, r, s); },
                           true, 120});
        methods.push_back({"fast (player)", [](auto &f, int r, double s) { return play_cuehost("fast", f, r, s); },
                           true, 100});
    }
    methods.push_back({"sox rate -v", [](auto &f, int r, double s) { return play_sox(f, fresh("sox"), r, s); },
                       false, 0});
    methods.push_back({"libsamplerate best",
                       [](auto &f, int r, double s) { return play_libsamplerate(read_file(f), s * r / engine_rate); },
                       false, 0});

    // The factor as a play gets it: a script's float atom, 32 bits (so
    // every way is asked for the same speed, and the tone is looked for
    // where it is).
    struct speed_case {
        const char *name;
        int rate;
        float factor;
    };
    const speed_case thd_cases[] = {{"speed 0.9", 44100, 0.9f}, {"speed 1.1", 44100, 1.1f}, {"48 kHz on 44.1 kHz", 48000, 1.0f}};
    const speed_case alias_cases[] = {{"speed 1.1", 44100, 1.1f}, {"speed 1.5", 44100, 1.5f}, {"speed 2", 44100, 2.0f},
                                      {"speed 4", 44100, 4.0f}, {"48 kHz on 44.1 kHz", 48000, 1.0f}};
    const speed_case flat_cases[] = {{"speed 0.9", 44100, 0.9f}, {"speed 1.1", 44100, 1.1f}, {"speed 2", 44100, 2.0f},
                                     {"48 kHz on 44.1 kHz", 48000, 1.0f}};

    std::printf("resample_quality: sources at -6 dBFS, written and read with libsndfile; engine at %d Hz\n\n",
                engine_rate);

    std::printf("1 kHz THD+N (float source), dB, higher is better\n");
    for (const speed_case &c : thd_cases) {
        const auto file = fresh("thd");
        tone_file(file, c.rate, 1000.0, false);
        const double speed = static_cast<double>(c.factor) * c.rate / engine_rate;
        const double nu = 1000.0 / c.rate * speed;
        for (const way &m : methods) {
            const double v = thd_n(m.play(file, c.rate, c.factor), nu);
            char goal[64] = "";
            if (m.goals) std::snprintf(goal, sizeof goal, ">= %.0f", m.thd_goal);
            const bool ok = v >= m.thd_goal;
            if (m.goals && !ok) ++failures;
            row(c.name, m.name, v, "dB", goal, m.goals, ok);
        }
    }

    std::printf("\nalias images: tones above the output's Nyquist, loudest output against the tone, dB\n");
    for (const speed_case &c : alias_cases) {
        const double speed = static_cast<double>(c.factor) * c.rate / engine_rate;
        std::vector<std::filesystem::path> files;
        std::vector<double> hz;
        // From just above the output's Nyquist to just below the source's.
        const double lo = 0.5 / speed * 1.004, hi = 0.497;
        for (int t = 0; t < 8; ++t) {
            const double nu = lo + (hi - lo) * t / 7.0;
            files.push_back(fresh("alias"));
            tone_file(files.back(), c.rate, nu * c.rate, false, 0.5 + speed);
        }
        for (const way &m : methods) {
            double worst = -400;
            for (const auto &f : files) {
                const double v = rms_db(m.play(f, c.rate, c.factor));
                worst = std::isnan(v) || std::isnan(worst) ? NAN : std::max(worst, v);
            }
            const bool goal = m.goals && m.name.rfind("best", 0) == 0;
            const bool ok = worst <= -100;
            if (goal && !ok) ++failures;
            row(c.name, m.name, worst, "dB", goal ? "<= -100" : "", goal, ok);
        }
    }

    std::printf("\nflatness: tones to 0.9 of the slower Nyquist, largest gain away from 0 dB\n");
    for (const speed_case &c : flat_cases) {
        const double speed = static_cast<double>(c.factor) * c.rate / engine_rate;
        const double top = 0.45 * std::min(1.0, 1.0 / speed);
        std::vector<std::filesystem::path> files;
        std::vector<double> nus;
        for (double q : {0.02, 0.2, 0.4, 0.6, 0.8, 0.9, 0.95, 1.0}) {
            nus.push_back(top * q);
            files.push_back(fresh("flat"));
            tone_file(files.back(), c.rate, top * q * c.rate, false, 0.5 + speed);
        }
        for (const way &m : methods) {
            double worst = 0;
            for (size_t t = 0; t < files.size(); ++t) {
                const double g = gain_db(m.play(files[t], c.rate, c.factor), nus[t] * speed);
                worst = std::isnan(g) || std::fabs(g) > std::fabs(worst) ? g : worst;
            }
            const bool goal = m.goals && m.name.rfind("best", 0) == 0;
            const bool ok = std::fabs(worst) <= 0.1;
            if (goal && !ok) ++failures;
            char label[96];
            std::snprintf(label, sizeof label, "%s, to %.0f Hz out", c.name, top * speed * engine_rate);
            row(label, m.name, worst, "dB", goal ? "within 0.1" : "", goal, ok);
        }
    }

    std::printf("\n16-bit noise floor: THD+N of a 16-bit 1 kHz tone (rounded by libsndfile), dB\n");
    {
        const auto f441 = fresh("n16"), f48 = fresh("n16");
        tone_file(f441, 44100, 1000.0, true);
        tone_file(f48, 48000, 1000.0, true);
        const double at_one = thd_n(read_file(f441), 1000.0 / 44100);
        std::printf("  %-34s %-22s %10.2f dB\n", "speed 1 (the file itself)", "", at_one);
        char goal[64];
        std::snprintf(goal, sizeof goal, ">= %.2f", at_one - 1.0);
        const speed_case cases[] = {{"speed 0.9", 44100, 0.9f}, {"speed 1.1", 44100, 1.1f}, {"48 kHz on 44.1 kHz", 48000, 1.0f}};
        for (const speed_case &c : cases) {
            const double speed = static_cast<double>(c.factor) * c.rate / engine_rate;
            for (const way &m : methods) {
                const double v = thd_n(m.play(c.rate == 48000 ? f48 : f441, c.rate, c.factor), 1000.0 / c.rate * speed);
                const bool held = m.goals && m.name.rfind("best", 0) == 0;
                const bool ok = v >= at_one - 1.0;
                if (held && !ok) ++failures;
                row(c.name, m.name, v, "dB", held ? goal : "", held, ok);
            }
        }
    }

    std::printf("\nno clipping: the peak of a float file whose 100 Hz tone peaks at 1.5\n");
    {
        const auto f441 = fresh("over"), f48 = fresh("over");
        tone_file(f441, 44100, 100.0, false, 1.0, 1.5);
        tone_file(f48, 48000, 100.0, false, 1.0, 1.5);
        const speed_case cases[] = {{"speed 0.9", 44100, 0.9f}, {"speed 2", 44100, 2.0f}, {"speed -1.1", 44100, -1.1f},
                                    {"48 kHz on 44.1 kHz", 48000, 1.0f}};
        for (const speed_case &c : cases) {
            for (const way &m : methods) {
                if (!m.goals) continue;
                const samples y = m.play(c.rate == 48000 ? f48 : f441, c.rate, c.factor);
                double peak = y.empty() ? NAN : 0;
                for (const float v : y) peak = std::fmax(peak, std::fabs(v));
                const bool ok = std::fabs(peak - 1.5) <= 0.001;
                if (!ok) ++failures;
                row(c.name, m.name, peak, "", "1.5", true, ok);
            }
        }
    }

    std::printf("\n%s\n", failures == 0 ? "every goal met" : "some goals MISSED");
    return failures == 0 ? 0 : 1;
}
