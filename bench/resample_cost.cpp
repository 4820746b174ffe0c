// The resampler kernels' cost on their own, beside the libraries they were
// compared with: one iteration is one 64-frame block of 128 stereo players
// at 44.1 kHz, each weighing its own window at its own positions (origins
// apart by odd fractions, so that every player reads other rows of the
// sinc's table). The counter `share` is the iteration's time as a share of
// the block's duration (1.45 ms): the goal for `interp best` at speed 0.9 is
// at most 0.25 in the player (the kernel is most of that), for `interp fast`
// today's Catmull-Rom or below.
//
// The libraries stream: each of the 128 converters (made before timing,
// as they allocate) is handed the block's source frames and gives the
// block's outputs; libsamplerate's ratio is set per call (it glides to it),
// libsoxr runs in its variable-rate mode, as a varispeed needs.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "player/resample_kernels.h"

namespace {

constexpr int players = 128;
constexpr int block = 64;
constexpr double block_seconds = block / 44100.0;

// Today's Catmull-Rom, as cueplay~ has played until now (weights first,
// then the channels along them), without its hold to [-1, 1].
class catmull_rom final : public player::resampler {
public:
    int32_t taps_before(double) const override { return 1; }
    int32_t taps_after(double) const override { return 2; }
    void render(const player::resample_request &r) const override {
        int32_t at[64];
        float w0[64], w1[64], w2[64], w3[64];
        for (int32_t k = 0; k < r.n; ++k) {
            const int32_t i = static_cast<int32_t>(r.pos[k]);
            const float t = static_cast<float>(r.pos[k] - i);
            const float t2 = t * t, t3 = t2 * t;
            at[k] = (i - 1) * 2;
            w0[k] = t2 - 0.5f * (t + t3);
            w1[k] = 1.0f - 2.5f * t2 + 1.5f * t3;
            w2[k] = 0.5f * t + 2.0f * t2 - 1.5f * t3;
            w3[k] = 0.5f * (t3 - t2);
        }
        for (int32_t k = 0; k < r.n; ++k) {
            const float *q = r.src + at[k];
            r.outs[0][k] = w0[k] * q[0] + w1[k] * q[2] + w2[k] * q[4] + w3[k] * q[6];
            r.outs[1][k] = w0[k] * q[1] + w1[k] * q[3] + w2[k] * q[5] + w3[k] * q[7];
        }
    }
};

// Each player's window: the frames of one block at the highest speed and the
// kernel's taps, as the stream gathers them.
struct player_window {
    std::vector<float> src;
    double origin = 0;
    std::vector<double> pos = std::vector<double>(block);
};

void run_kernel(benchmark::State &state, const player::resampler &k, double speed) {
    const int32_t before = k.taps_before(4.0), after = k.taps_after(4.0);
    const int32_t frames = before + after + 1 + static_cast<int32_t>(block * 4.0) + 2;
    std::vector<player_window> w(players);
    for (int p = 0; p < players; ++p) {
        w[p].src.resize(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < w[p].src.size(); ++i) w[p].src[i] = 0.5f * std::sin(0.01f * static_cast<float>(i) + p);
        w[p].origin = before + std::fmod(0.618034 * p, 1.0);
    }
    std::vector<float> out(2 * block), hot(static_cast<size_t>(frames) * 2);
    float *outs[2] = {out.data(), out.data() + block};
    int64_t blocks = 0;
    for (auto _ : state) {
        // The positions move on from block to block within the window's
        // first frames, as a play's do within its gathered frames.
        const double shift = std::fmod(static_cast<double>(blocks) * 0.37, 1.0);
        for (int p = 0; p < players; ++p) {
            player_window &pw = w[p];
            for (int j = 0; j < block; ++j) pw.pos[j] = pw.origin + shift + j * speed;
            // The player decodes the window onto its stack just before: it is
            // in the nearest cache, the table may not be.
            std::copy(pw.src.begin(), pw.src.end(), hot.begin());
            player::resample_request r;
            r.src = hot.data();
            r.channels = 2;
            r.src_frames = frames;
            r.pos = pw.pos.data();
            r.n = block;
            r.speed = speed;
            r.outs = outs;
            r.n_outs = 2;
            k.render(r);
            benchmark::DoNotOptimize(out.data());
        }
        ++blocks;
    }
    state.counters["share"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void best_kernel(benchmark::State &s) { run_kernel(s, player::best_resampler(), s.range(0) / 1000.0); }
void fast_kernel(benchmark::State &s) { run_kernel(s, player::fast_resampler(), s.range(0) / 1000.0); }
void catmull_rom_kernel(benchmark::State &s) {
    static const catmull_rom cr;
    run_kernel(s, cr, s.range(0) / 1000.0);
}

// libsamplerate: 128 converters, each given the frames of one block.
void libsamplerate(benchmark::State &state) {
    const double speed = state.range(0) / 1000.0;
    const int type = static_cast<int>(state.range(1));
    std::vector<SRC_STATE *> conv(players);
    for (auto &c : conv) {
        int err = 0;
        c = src_new(type, 2, &err);
    }
    std::vector<float> in(2 * 512), out(2 * block);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state) {
        for (auto *c : conv) {
            SRC_DATA d{};
            d.data_in = in.data();
            d.input_frames = static_cast<long>(std::ceil(block * speed));
            d.data_out = out.data();
            d.output_frames = block;
            d.src_ratio = 1.0 / speed;
            src_process(c, &d);
            benchmark::DoNotOptimize(out.data());
        }
    }
    for (auto *c : conv) src_delete(c);
    state.counters["share"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// libsoxr in its variable-rate mode (the one that can follow a speed).
void libsoxr_vr(benchmark::State &state) {
    const double speed = state.range(0) / 1000.0;
    std::vector<soxr_t> conv(players);
    for (auto &c : conv) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, SOXR_VR);
        c = soxr_create(4.0, 1.0, 2, &err, &io, &q, nullptr);
        soxr_set_io_ratio(c, speed, 0);
    }
    std::vector<float> in(2 * 512), out(2 * block);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state) {
        for (auto c : conv) {
            size_t used = 0, made = 0;
            soxr_process(c, in.data(), static_cast<size_t>(std::ceil(block * speed)), &used, out.data(), block, &made);
            benchmark::DoNotOptimize(out.data());
        }
    }
    for (auto c : conv) soxr_delete(c);
    state.counters["share"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(best_kernel)->Arg(500)->Arg(900)->Arg(1100)->Arg(1088)->Arg(2000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(fast_kernel)->Arg(900)->Arg(1100)->Unit(benchmark::kMicrosecond);
BENCHMARK(catmull_rom_kernel)->Arg(900)->Arg(1100)->Unit(benchmark::kMicrosecond);
BENCHMARK(libsamplerate)
    ->Args({900, SRC_SINC_BEST_QUALITY})
    ->Args({900, SRC_SINC_MEDIUM_QUALITY})
    ->Args({900, SRC_SINC_FASTEST})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(libsoxr_vr)->Arg(900)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
