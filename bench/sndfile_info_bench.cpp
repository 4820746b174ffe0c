// How long the host takes to read one sound file's header (sndfile_info), per
// layout. Opening a file for a cue costs one of these.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "host/files.h"
#include "host/fourcc.h"

namespace {

// Each row serves twice: main writes a sound from file, format and channels, and the benchmark
// then reads that file back, asking for type.
struct layout {
    const char *file;
    int format;
    int channels;
    uint32_t type;  // the type sndfile_info is asked for
};

const layout layouts[] = {
    {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, fourcc("AIFF")},
    {"float.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2, fourcc("AIFF")},
    {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, fourcc("WAVE")},
    {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, fourcc("WAVE")},
    {"float.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, fourcc("WAVE")},
    {"mulaw.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1, fourcc("ULAW")},
};

// Points at a local of main, set before the benchmarks run, since a benchmark function is handed
// nothing but its state.
bench::temp_folder *g_folder = nullptr;

void BM_sndfile_info(benchmark::State &state) {
    const layout &l = layouts[state.range(0)];
    // Built ahead of the loop, so the timing leaves out the string work.
    const std::string path = (g_folder->path() / l.file).string();
    state.SetLabel(l.file);
    sound_info info{};
    for (auto _ : state) {
        const int16_t err = sndfile_info(path.c_str(), 0, l.type, &info);
        if (err != 0) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError(("sndfile_info failed with " + std::to_string(err)).c_str());
            break;
        }
        benchmark::DoNotOptimize(info);
    }
}
// DenseRange includes both ends, so the six rows give arguments 0 to 5.
BENCHMARK(BM_sndfile_info)->DenseRange(0, static_cast<int64_t>(std::size(layouts)) - 1);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    rt::start();
    bench::temp_folder folder;
    g_folder = &folder;
    // The files have to be on disk before the first benchmark opens them.
    for (const layout &l : layouts) bench::write_sound(folder.path() / l.file, l.format, l.channels, 44100, 44100);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rt::stop();
    return 0;
}
