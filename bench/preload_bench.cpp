// Preload-to-install throughput: N "preload" messages to one object, through
// the real scheduler thread, file service and main-thread install, until every
// report is out. Two cases: new cues (each round starts from an empty list and
// file table, so each round also opens the file), and reloads of cues that are
// already there (the buffer swap alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/class_state.h"
#include "core/records.h"
#include "host/host.h"
#include "tests/support/atoms.h"

namespace {

constexpr int sound_rate = 44100;
constexpr int sound_seconds = 30;
const char *const sound_file = "cues.wav";

host_class *g_class = nullptr;

// One object and the reports it sends, for the length of one benchmark.
class bench_object {
public:
    explicit bench_object(int32_t buffer_arg) {
        rt::set_outlet_listener([this](void *, host_symbol *s, const std::vector<host_atom> &) {
            (s == gensym("preload") ? installed : failed)++;
        });
        host_atom args[] = {symbol_atom("bench"), long_atom(buffer_arg)};
        x_ = rt::make_object(g_class, 2, args);
    }
    ~bench_object() {
        if (x_) rt::free_object(x_);
        rt::sync(60.0);
        rt::set_outlet_listener(nullptr);
    }
    bench_object(const bench_object &) = delete;
    bench_object &operator=(const bench_object &) = delete;

    bool made() const { return x_ != nullptr; }
    cuedex *object() const { return static_cast<cuedex *>(x_); }

    // Cues 2 .. n+1, spread over the file, with or without back buffers.
    void preload_all(int n, bool back) {
        static host_symbol *preload = gensym("preload");
        for (int i = 0; i < n; ++i) {
            const int32_t start_ms = (i * 97) % ((sound_seconds - 1) * 1000);
            host_atom a[] = {long_atom(2 + i), symbol_atom(sound_file), long_atom(start_ms),
                             long_atom(start_ms + 500), long_atom(back ? 1 : 0)};
            rt::send_message(x_, preload, 5, a);
        }
    }

    void clear() {
        rt::send_message(x_, gensym("clear"), 0, nullptr);
        rt::run_main_queue();
    }

    int installed = 0;
    int failed = 0;

private:
    void *x_ = nullptr;
};

// Runs one round and checks that every cue was installed.
bool run_round(benchmark::State &state, bench_object &o, bench::quiet_console &console, int n, bool back) {
    o.installed = o.failed = 0;
    o.preload_all(n, back);
    if (!rt::sync(60.0)) {
        state.SkipWithError("sync timed out");
        return false;
    }
    if (o.installed != n || o.failed != 0 || console.errors != 0) {
        state.SkipWithError(("round ended with " + std::to_string(o.installed) + " installs, " +
                             std::to_string(o.failed) + " failures, " + std::to_string(console.errors) +
                             " error lines")
                                .c_str());
        return false;
    }
    return true;
}

void report_rates(benchmark::State &state, int n, bool back, int32_t buffer_arg) {
    state.SetItemsProcessed(state.iterations() * n);
    // Each cue reads its 500 ms region, or as much of it as fits the buffer,
    // into the buffer and again into the back buffer.
    const int64_t region = int64_t{sound_rate} / 2 * 2 * 2;
    const int64_t per_cue = std::min<int64_t>(region, buffer_arg) * (back ? 2 : 1);
    state.SetBytesProcessed(state.iterations() * n * per_cue);
    state.counters["cues"] = n;
}

// args: cues, back buffers (0/1), buffer size in bytes. With fresh_cues every
// round starts from an empty list and file table (cleared while the clock is
// stopped); otherwise the cues are made once before the clock runs and every
// round reloads them.
void run_rounds(benchmark::State &state, bool fresh_cues) {
    const int n = static_cast<int>(state.range(0));
    const bool back = state.range(1) != 0;
    const auto buffer_arg = static_cast<int32_t>(state.range(2));
    bench::quiet_console console;
    bench_object o(buffer_arg);
    if (!o.made()) return state.SkipWithError("no object");
    if (!fresh_cues && !run_round(state, o, console, n, back)) return;
    for (auto _ : state) {
        if (!run_round(state, o, console, n, back)) break;
        if (fresh_cues) {
            state.PauseTiming();
            o.clear();
            state.ResumeTiming();
        }
    }
    report_rates(state, n, back, buffer_arg);
}

void BM_preload_new_cues(benchmark::State &state) { run_rounds(state, true); }
void BM_reload_cues(benchmark::State &state) { run_rounds(state, false); }

void cue_cases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"cues", "back", "buffer"});
    for (int64_t n : {1, 16, 256})
        for (int64_t back : {0, 1}) b->Args({n, back, 20160});
    b->Args({256, 1, 120960});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_preload_new_cues)->Apply(cue_cases);
BENCHMARK(BM_reload_cues)->Apply(cue_cases);

// One preload at a time into an object that holds a long list: the cost of a
// preload must not grow with the list (the cue and file lookups go through
// the index). The list's cues are linked in by hand, without buffers, before
// the clock runs; each round reloads the deepest cue, or makes a cue of a new
// number (cleared again while the clock is stopped).
void BM_preload_in_a_long_list(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const bool fresh = state.range(1) != 0;
    bench::quiet_console console;
    bench_object o(20160);
    if (!o.made()) return state.SkipWithError("no object");
    cuedex *x = o.object();
    // The file is current, so it stays open between rounds.
    host_atom file = symbol_atom(sound_file);
    rt::send_message(x, gensym("open"), 1, &file);
    rt::run_main_queue();
    for (int i = 0; i < n; ++i) {
        auto *c = reinterpret_cast<cue_record *>(t_getbytes(sizeof(cue_record)));
        if (c == nullptr) return state.SkipWithError("no memory");
        std::memset(c, 0, sizeof *c);
        c->number = 2 + i;
        c->factor = 1.0;
        c->next = x->cues;
        x->cues = c;
    }
    static host_symbol *preload = gensym("preload");
    static host_symbol *clear = gensym("clear");
    const int32_t deepest = 2;
    const int32_t fresh_number = 2 + n;
    int round = 0;
    for (auto _ : state) {
        o.installed = o.failed = 0;
        host_atom a[] = {long_atom(fresh ? fresh_number : deepest), symbol_atom(sound_file),
                         long_atom((round++ * 97) % 20000), long_atom(0), long_atom(0)};
        rt::send_message(x, preload, 5, a);
        if (!rt::sync(60.0) || o.installed != 1 || console.errors != 0) {
            state.SkipWithError("the preload did not end in one install");
            break;
        }
        if (fresh) {
            // Clearing walks the list ("unrefer" asks whether another cue
            // uses the file): not part of the preload's cost.
            state.PauseTiming();
            host_atom number = long_atom(fresh_number);
            rt::send_message(x, clear, 1, &number);
            rt::run_main_queue();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cues"] = n;
}
BENCHMARK(BM_preload_in_a_long_list)
    ->ArgNames({"cues", "new"})
    ->Args({100, 0})
    ->Args({10000, 0})
    ->Args({100, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    rt::start();
    bench::temp_folder folder;
    bench::write_sound(folder.path() / sound_file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, sound_rate,
                       sound_rate * sound_seconds);
    rt::clear_search_path();
    rt::add_search_folder(folder.path().string());
    g_class = rt::register_class("cuedex~", [] { cuedex_setup(); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rt::stop();
    return 0;
}
