// The player's cost on the audio thread: 1, 8, 32 and 128 cueplay~ objects
// streaming cached files at once, at speed 1 (copy and convert) and 0.9
// (interpolated, with `interp best` and with `interp fast`), 64-frame
// blocks at 44100 Hz. A thread of this program
// stands for the audio thread: it calls every player's block routine once
// per block, paced by the clock as real-time audio is, and times the calls.
// Each case runs several times (`runs`, or PLAYER_BENCH_RUNS); it prints,
// per case, the work per block as a share of the block's duration (the
// median over the runs of each run's mean and 99th percentile, the worst of
// all), the frames filled with silence because reads came late (underruns,
// summed over the runs), and the goal the case is held to beside them. The
// median keeps one run disturbed by another process on the machine from
// deciding the figure. The cues sit in lists of 16 (one list per 16
// players, each speed its own lists), since a player walks its list up to
// its cue at every block. With PLAYER_BENCH_UNPACED set, blocks run
// back to back instead (the work with warm caches; the reads then fall
// behind the players, so the underrun figures mean nothing). With
// PLAYER_BENCH_SHOW set, only the show's cases run, for a quick look at
// them; words in its value narrow them further: a kernel ("best", "fast")
// and a case ("show" for the mix, "looping", "crossfading", "gliding"),
// e.g. PLAYER_BENCH_SHOW="fast crossfading". With PLAYER_BENCH_SPEED set,
// only the speed cases of 128 players run that its words name ("copy" for
// speed 1, "best" and "fast" for 0.9 with each kernel), e.g.
// PLAYER_BENCH_SPEED="copy best"; the show's cases then run only if
// PLAYER_BENCH_SHOW is set too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "host/audio.h"
#include "runtime/audio/engine.h"
#include "runtime/audio_epoch.h"
#include "runtime/class_table.h"
#include "runtime/runtime.h"
#include "tests/support/atoms.h"

namespace {

constexpr double rate = 44100;
constexpr int32_t block = 64;
constexpr int files = 8;
constexpr int max_players = 128;
constexpr double seconds_per_run = 1.0;
constexpr int runs = 5;

// The goals: the share of the block 128 players may take at each speed (at
// 0.9 with each kernel: `interp best`, the band-limited sinc, and `interp
// fast`, the 4-point one, at the cost the Catmull-Rom before it had), and no
// underrun at 32 players in real time.
constexpr double goal_one = 0.05, goal_best = 0.25, goal_fast = 0.15;
constexpr int underrun_free_players = 32;
// 128 players at speed 1 each looping (a 200 ms loop), crossfading (a second
// play over the first, the first falling over 10 s: both sound all along)
// or gliding (to speed 1.5 over 10 s), a third each, at once; printed for
// each kernel, with each kind also alone on all 128 players to show which
// one costs what.
constexpr double goal_show = 0.10;

struct result {
    double mean = 0, p99 = 0, worst = 0;  // shares of the block's duration
    int64_t underruns = 0;
};

// [audio thread] stand-in: runs the players block by block in real time.
result run_blocks(perform_routine perform, const std::vector<void *> &players, int n, double seconds) {
    std::vector<float> buffers(static_cast<size_t>(2 * block));
    float *outs[2] = {buffers.data(), buffers.data() + block};
    const auto period = std::chrono::duration<double>(block / rate);
    const int blocks = static_cast<int>(seconds * rate / block);
    std::vector<double> work(static_cast<size_t>(blocks));
    const int64_t under_before = rt::audio_state().underruns;
    std::thread audio([&] {
        rt::mark_audio_thread(true);
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b) {
            rt::audio_block_begin();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) perform(players[static_cast<size_t>(i)], outs, 2, block);
            const auto t1 = std::chrono::steady_clock::now();
            rt::audio_block_end();
            work[static_cast<size_t>(b)] = std::chrono::duration<double>(t1 - t0) / period;
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            if (std::getenv("PLAYER_BENCH_UNPACED") == nullptr) std::this_thread::sleep_until(next);
        }
        rt::mark_audio_thread(false);
    });
    audio.join();
    result r;
    for (double w : work) r.mean += w;
    r.mean /= blocks;
    std::vector<double> sorted = work;
    std::sort(sorted.begin(), sorted.end());
    r.p99 = sorted[static_cast<size_t>(blocks * 99 / 100)];
    r.worst = sorted.back();
    r.underruns = rt::audio_state().underruns - under_before;
    return r;
}

// Whether a word stands, space-separated, in a list of words.
bool has_word(const char *words, const char *w) {
    return (std::string(" ") + words + " ").find(std::string(" ") + w + " ") != std::string::npos;
}

// The middle value (the mean of the two middle ones for an even count).
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Runs a case `count` times: the medians of the runs' means and 99th
// percentiles, the worst block of all and the underruns summed.
result run_case(perform_routine perform, const std::vector<void *> &players, int n, int count) {
    std::vector<double> means, p99s;
    result r;
    for (int k = 0; k < count; ++k) {
        const result one = run_blocks(perform, players, n, seconds_per_run);
        means.push_back(one.mean);
        p99s.push_back(one.p99);
        r.worst = std::max(r.worst, one.worst);
        r.underruns += one.underruns;
    }
    r.mean = median(means);
    r.p99 = median(p99s);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    static const char usage[] =
        "usage: player_bench\n"
        "Measures the cost of cueplay~ players on the audio thread (medians over\n"
        "several runs, the goals printed beside the figures). Takes no arguments.\n"
        "  -h, --help   show this text and exit\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    bench::quiet_console console;
    rt::start();
    rt::add_plugin_folder(CUEDEX_PLUGIN_DIR);
    std::string err;
    host_class *lists = rt::find_class("cuedex~", &err);
    host_class *players_class = rt::find_class("cueplay~", &err);
    if (lists == nullptr || players_class == nullptr || players_class->perform == nullptr) {
        std::fprintf(stderr, "player_bench: cannot load the plug-ins: %s\n", err.c_str());
        return 1;
    }
    bench::temp_folder dir;
    rt::add_search_folder(dir.path().string());
    for (int f = 0; f < files; ++f)
        bench::write_sound(dir.path() / ("s" + std::to_string(f) + ".wav"), 0x010002 /* WAV, PCM 16 */, 2,
                           static_cast<int>(rate), static_cast<int>(rate * 12));

    // Lists of 16 cues: "one0" ... "one7" at speed 1, "slow0" ... at 0.9.
    const char *names[2] = {"one", "slow"};
    const double factors[2] = {1.0, 0.9};
    constexpr int per_list = 16;
    auto list_name = [&](int l, int c) { return std::string(names[l]) + std::to_string(c / per_list); };
    for (int l = 0; l < 2; ++l) {
        for (int k = 0; k < max_players / per_list; ++k) {
            host_atom a[] = {symbol_atom(list_name(l, k * per_list).c_str())};
            void *list = rt::make_object(lists, 1, a);
            for (int j = 0; j < per_list; ++j) {
                const int c = k * per_list + j;
                const std::string file = "s" + std::to_string(c % files) + ".wav";
                host_atom p[] = {long_atom(2 + c), symbol_atom(file.c_str()), long_atom(97 * c % 2000),
                                 long_atom(0), long_atom(0), float_atom(static_cast<float>(factors[l]))};
                rt::send_message(list, gensym("preload"), 6, p);
            }
        }
    }
    rt::sync(60);
    std::vector<void *> players;
    for (int i = 0; i < max_players; ++i) {
        host_atom a[] = {symbol_atom("one0")};
        players.push_back(rt::make_object(players_class, 1, a));
    }

    const bool unpaced = std::getenv("PLAYER_BENCH_UNPACED") != nullptr;
    int run_count = runs;
    if (const char *e = std::getenv("PLAYER_BENCH_RUNS"); e != nullptr && std::atoi(e) > 0) run_count = std::atoi(e);
    std::printf("players  speed  interp  mean%%   p99%%  worst%%  underrun frames   (share of a %d-frame block at %g Hz,"
                " medians of %d runs of %g s%s)\n",
                block, rate, run_count, seconds_per_run, unpaced ? ", unpaced" : "");
    // Speed 1 (the copy), then 0.9 with each kernel.
    const bool show_only = std::getenv("PLAYER_BENCH_SHOW") != nullptr;
    const char *speed_env = std::getenv("PLAYER_BENCH_SPEED");
    static const char *const pass_words[3] = {"copy", "best", "fast"};
    for (int pass = 0; pass < 3 && !show_only; ++pass) {
        const int l = pass == 0 ? 0 : 1;
        const char *interp = pass == 2 ? "fast" : "best";
        if (speed_env != nullptr && !has_word(speed_env, pass_words[pass])) continue;
        for (int n : {1, 8, 32, 128}) {
            if (speed_env != nullptr && n != max_players) continue;
            for (int i = 0; i < n; ++i) {
                host_atom k[] = {symbol_atom(interp)};
                rt::send_message(players[static_cast<size_t>(i)], gensym("interp"), 1, k);
                host_atom s[] = {symbol_atom(list_name(l, i).c_str())};
                rt::send_message(players[static_cast<size_t>(i)], gensym("set"), 1, s);
                host_atom c[] = {long_atom(2 + i)};
                rt::send_message(players[static_cast<size_t>(i)], gensym("int"), 1, c);
            }
            rt::audio_set_running(true);
            const result r = run_case(players_class->perform, players, n, run_count);
            for (int i = 0; i < n; ++i) rt::send_message(players[static_cast<size_t>(i)], gensym("stop"), 0, nullptr);
            run_blocks(players_class->perform, players, n, 0.05);  // the stops taken up
            rt::sync(10);
            rt::audio_set_running(false);
            char goal[64] = "";
            if (n == max_players) {
                const double g = pass == 0 ? goal_one : pass == 1 ? goal_best : goal_fast;
                std::snprintf(goal, sizeof goal, "goal mean <= %.0f%%: %s", 100 * g, r.mean <= g ? "met" : "NOT met");
            } else if (n == underrun_free_players && !unpaced) {
                std::snprintf(goal, sizeof goal, "goal no underrun: %s", r.underruns == 0 ? "met" : "NOT met");
            }
            std::printf("%7d  %5.1f  %6s  %5.2f  %5.2f  %6.2f  %8lld   %s\n", n, factors[l], pass == 0 ? "" : interp,
                        100 * r.mean, 100 * r.p99, 100 * r.worst, static_cast<long long>(r.underruns), goal);
            std::fflush(stdout);
        }
    }
    // The show: 128 players at speed 1 each looping, crossfading or gliding,
    // a third each (the goal's case), and each kind alone on all 128, with
    // each kernel.
    auto send = [&](int i, const char *sel, std::vector<host_atom> a) {
        rt::send_message(players[static_cast<size_t>(i)], gensym(sel), static_cast<int16_t>(a.size()), a.data());
    };
    static const char *const kinds[3] = {"looping", "crossfading", "gliding"};
    // The words of PLAYER_BENCH_SHOW: whether a case runs.
    const char *show_env = std::getenv("PLAYER_BENCH_SHOW");
    auto named = [show_env](const char *w) { return show_env != nullptr && has_word(show_env, w); };
    const bool some_kernel = named("best") || named("fast");
    const bool some_kind = named("show") || named("looping") || named("crossfading") || named("gliding");
    for (const char *interp : {"best", "fast"}) {
        if (speed_env != nullptr && !show_only) break;
        if (some_kernel && !named(interp)) continue;
        for (int only = -1; only < 3; ++only) {
            if (some_kind && !named(only < 0 ? "show" : kinds[only])) continue;
            const int n = max_players;
            auto kind_of = [&](int i) { return only < 0 ? i % 3 : only; };
            for (int i = 0; i < n; ++i) {
                send(i, "interp", {symbol_atom(interp)});
                send(i, "set", {symbol_atom(list_name(0, i).c_str())});
                if (kind_of(i) == 0) send(i, "loop", {long_atom(1), long_atom(0), long_atom(200)});
                else send(i, "loop", {long_atom(0)});
                send(i, "xfade", {long_atom(10000)});
                send(i, "speed", {float_atom(1.0f)});
                send(i, "int", {long_atom(2 + i)});
            }
            rt::audio_set_running(true);
            run_blocks(players_class->perform, players, n, 0.05);  // the first plays under way
            for (int i = 0; i < n; ++i) {
                if (kind_of(i) == 1) send(i, "int", {long_atom(2 + (i + 1) % per_list + i / per_list * per_list)});
                if (kind_of(i) == 2) send(i, "speed", {float_atom(1.5f), long_atom(10000)});
            }
            const result r = run_case(players_class->perform, players, n, run_count);
            for (int i = 0; i < n; ++i) {
                send(i, "loop", {long_atom(0)});
                send(i, "stop", {});
            }
            run_blocks(players_class->perform, players, n, 0.05);
            rt::sync(10);
            rt::audio_set_running(false);
            char what[96];
            if (only < 0)
                std::snprintf(what, sizeof what, "goal mean <= %.0f%%: %s (a third each looping, crossfading, gliding)",
                              100 * goal_show, r.mean <= goal_show ? "met" : "NOT met");
            else
                std::snprintf(what, sizeof what, "(all %s)", kinds[only]);
            std::printf("%7d  %5.1f  %6s  %5.2f  %5.2f  %6.2f  %8lld   %s\n", n, 1.0, interp, 100 * r.mean, 100 * r.p99,
                        100 * r.worst, static_cast<long long>(r.underruns), what);
            std::fflush(stdout);
        }
    }
    for (void *p : players) rt::free_object(p);
    rt::stop();
    if (console.errors != 0) std::fprintf(stderr, "player_bench: %d error lines\n", console.errors);
    return console.errors == 0 ? 0 : 1;
}
