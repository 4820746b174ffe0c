// The engine's own cost per block: running N signal objects whose routine
// only writes a constant, summing their two outlets into the bus. What is
// left above the routines' own work is the engine's overhead. The counter
// "percent_of_block" is the time per block as a share of a 64-frame block
// at 44100 Hz.
#include <benchmark/benchmark.h>

#include <string>

#include "host/audio.h"
#include "runtime/audio/engine.h"
#include "runtime/audio/engine_internal.h"
#include "runtime/audio_epoch.h"
#include "runtime/runtime.h"

namespace {

host_class *g_class = nullptr;

void *flat_new() {
    void *x = newobject(g_class);
    if (x) signal_outlets_new(x, 2);
    return x;
}

// [audio thread]
int32_t flat_perform(void *, float **outs, int32_t n_outs, int32_t frames) {
    for (int32_t k = 0; k < n_outs; ++k)
        for (int32_t f = 0; f < frames; ++f) outs[k][f] = 0.001f;
    return PERFORM_DONE;
}

void BM_EngineBlock(benchmark::State &state) {
    rt::set_console([](const std::string &) {});
    rt::start();
    static host_class *c = rt::register_class("flat~", [] {
        setup(&g_class, reinterpret_cast<method>(flat_new), nullptr, sizeof(host_object), nullptr, ARG_END);
        addperform(flat_perform);
    });
    for (int64_t i = 0; i < state.range(0); ++i) rt::make_object(c, 0, nullptr);
    std::string err;
    rt::audio_render(0, &err);  // the engine's list, made when audio starts
    rt::mark_audio_thread(true);
    for (auto _ : state) rt::audio_detail::run_block(nullptr, 0, 64, nullptr);
    rt::mark_audio_thread(false);
    const double block_seconds = 64.0 / 44100.0;
    // time per block / block duration, in percent: (time / (v * iterations))
    // with v = block_seconds / 100.
    state.counters["percent_of_block"] =
        benchmark::Counter(block_seconds / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    rt::stop();
    rt::set_console(nullptr);
}
BENCHMARK(BM_EngineBlock)->Arg(0)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Arg(512)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
