// Side-by-side figures for preloading: the project against the references,
// each run as a whole process of its own (this program started again with
// --child), in rounds that run every variant once, in an order that turns
// from round to round; each figure is the median over the rounds of its
// ratio to the reference of the same round.
//
// References: the naive floor (one thread, pread into a fresh malloc per
// cue), libsndfile (sf_seek + sf_read_raw into a fresh malloc per cue), and
// reads into memory touched beforehand (the limit the reads approach).
//
//   preload_compare [--rounds N] [--quick]
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/class_state.h"
#include "host/host.h"
#include "runtime/memory.h"
#include "tests/support/atoms.h"

// Both sides of the comparison live in one executable, and main tells them apart by its first
// argument. The parent writes the sound files, describes the variants as child_args, and has
// rounds_of call spawn for one child after another. A child rebuilds its child_args from the
// command line, times its own work and prints "key value" lines, which spawn collects beside the
// wall time, CPU time and memory it measured from outside. The tables then pair outcomes by round
// index. g_self and g_folder must be set, and the files written, before the first spawn.
extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int rate = 44100;
constexpr int frame_bytes = 4;          // 16-bit stereo
constexpr int cue_bytes = 120960;       // the default buffer
// It exceeds both buffer sizes used here (120960 and 20160 bytes), so a cue fills its buffer
// whichever is chosen. The references read exactly one buffer per cue, and both sides must move
// the same number of bytes for the ratios to mean anything.
constexpr int region_ms = 700;          // 123480 bytes: more than a buffer
constexpr int long_seconds = 30;
constexpr int short_ms = 1000;

// Counted from the steady clock's own epoch, so that a change of the system time cannot disturb a
// figure. Only differences between two calls have a meaning.
double now_us() {
    return std::chrono::duration<double, std::micro>(clock_type::now().time_since_epoch()).count();
}

std::string long_name(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "c%02d.wav", i);
    return b;
}
std::string short_name(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "f%04d.wav", i);
    return b;
}

// Where cue i starts in its file, in ms, and its file's name.
struct cue_place {
    std::string file;
    int start_ms;
};
// The span leaves the region and 10 ms more before the end of the file, so a full buffer can be
// read from any start. A short file has 1000 - 700 - 10 = 290 ms of starts: cue 3 begins at 291 %
// 290 = 1 ms. In a long file the span is 29290 ms, and cue 5 begins at 485 ms. The result depends
// on the arguments alone, so project and references get the same places.
cue_place place_of(int i, int files, bool short_files) {
    const int span = (short_files ? short_ms : long_seconds * 1000) - region_ms - 10;
    return {short_files ? short_name(i % files) : long_name(i % files), (i * 97) % span};
}

// The byte where a WAVE file's sound data begins (the files are ours).
int64_t data_offset(const std::string &path) {
    // Walks the chunks that follow the 12-byte RIFF header. If the file cannot be opened, n is -1
    // and the loop does not run.
    const int fd = ::open(path.c_str(), O_RDONLY);
    unsigned char h[4096];
    const ssize_t n = fd >= 0 ? ::pread(fd, h, sizeof h, 0) : -1;
    if (fd >= 0) ::close(fd);
    for (ssize_t i = 12; i + 8 <= n;) {
        // The chunk size is stored little-endian. The top byte is widened first, since shifting it
        // by 24 as an int could reach the sign bit.
        const uint32_t size = h[i + 4] | h[i + 5] << 8 | h[i + 6] << 16 | uint32_t{h[i + 7]} << 24;
        if (std::memcmp(h + i, "data", 4) == 0) return i + 8;
        // The next chunk lies past the 8-byte chunk header, the body, and a pad byte when the size
        // is odd: a body of 5 bytes moves i on by 8 + 5 + 1 = 14.
        i += 8 + size + (size & 1);
    }
    // The offset of the data in a WAVE file with a plain 16-byte format chunk and nothing else
    // before the data: 12 + 8 + 16 + 8.
    return 44;
}

// ---------------------------------------------------------------- children

struct child_args {
    // The mode chooses the child function in run_child. A field added here must also be written by
    // spawn and read by run_child, or the child runs with the default.
    std::string mode, folder;
    int cues = 0, files = 0, buffer = cue_bytes;
    bool short_files = false;
};

// The line format is a contract with spawn, which reads it back with sscanf: a key without spaces,
// of at most 63 characters, then one number.
void say(const char *key, double value) { std::printf("%s %.3f\n", key, value); }

// This process's own peak resident memory, in MiB. The parent's wait4
// figure is no use for a small child: a spawned child shares the parent's
// memory until its exec, and the kernel carries that peak into the child's.
double own_peak_mb() {
    // VmHWM is the high-water mark of the resident set, given in KiB. It does not fall when memory
    // is freed, so a child calls this after its buffers are filled. The result is 0 if the status
    // file cannot be opened.
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
    std::fclose(f);
    return kib / 1024;
}

host_class *cuedex_class() {
    // The static makes the registration happen once, on the first call. That call comes from the
    // constructor of project, after rt::start.
    static host_class *c = rt::register_class("cuedex~", [] { cuedex_setup(); });
    return c;
}

// One object; preloads, opens and reports counted.
struct project {
    int installed = 0, failed = 0;
    void *x = nullptr;
    bench::quiet_console console;
    // The listener is in place before the object exists, so no report can go uncounted. A report
    // under any selector but "preload" counts as a failure. Nothing is freed on destruction: the
    // child functions call rt::free_object and rt::stop themselves once their figures are taken.
    project(const std::string &folder, int buffer) {
        rt::start();
        rt::clear_search_path();
        rt::add_search_folder(folder);
        rt::set_outlet_listener([this](void *, host_symbol *s, const std::vector<host_atom> &) {
            (s == gensym("preload") ? installed : failed)++;
        });
        host_atom args[] = {symbol_atom("bench"), long_atom(buffer)};
        x = rt::make_object(cuedex_class(), 2, args);
        if (!x) std::exit(3);
    }
    void preload(int number, const cue_place &p) {
        // Looked up once and kept, so that the symbol lookup is not repeated inside the timed
        // loops.
        static host_symbol *preload = gensym("preload");
        host_atom a[] = {long_atom(number), symbol_atom(p.file.c_str()), long_atom(p.start_ms),
                         long_atom(p.start_ms + region_ms), long_atom(0)};
        rt::send_message(x, preload, 5, a);
    }
    // To be called after the reports have been waited for, since it compares the counts as they
    // stand. A mismatch ends the child with status 4, and the parent then stops rather than print
    // a figure for work that was not done.
    void check(int expected) {
        if (installed != expected || failed != 0 || console.errors != 0) {
            std::fprintf(stderr, "preload_compare: %d installs of %d, %d failures, %d error lines\n", installed,
                         expected, failed, console.errors);
            std::exit(4);
        }
    }
};

// Every cue preloaded into one object, as a host would: the whole process
// is what the parent times; "inner" is from the first message to the last
// report.
int child_project(const child_args &a) {
    project p(a.folder, a.buffer);
    const double t0 = now_us();
    // Cue numbers start at 2. The messages are sent without waiting in between, so the preloads
    // may overlap; the sync after the loop waits for them together.
    for (int i = 0; i < a.cues; ++i) p.preload(2 + i, place_of(i, a.files, a.short_files));
    if (!rt::sync(600)) return 5;
    const double t1 = now_us();
    p.check(a.cues);
    say("inner_us", t1 - t0);
    // Taken while the object still holds its buffers, before rt::free_object below.
    say("mapped_mb", double(rt::detail::pool_area_stats().mapped_bytes) / (1 << 20));
    say("peak_mb", own_peak_mb());
    rt::free_object(p.x);
    rt::stop();
    return 0;
}

// The references: a fresh malloc per cue, pread (or libsndfile) into it,
// every buffer kept until the process ends.
int child_reference(const child_args &a) {
    // Files are opened, and their data offsets found, before the clock starts, so inner_us covers
    // reading and not opening. Opening still counts in the whole-process figures the parent takes.
    const std::string folder = a.folder + "/";
    std::vector<int> fds;
    std::vector<SNDFILE *> sfs;
    std::vector<int64_t> offsets;
    for (int f = 0; f < a.files; ++f) {
        const std::string path = folder + (a.short_files ? short_name(f) : long_name(f));
        if (a.mode == "sndfile") {
            SF_INFO info{};
            sfs.push_back(sf_open(path.c_str(), SFM_READ, &info));
            if (!sfs.back()) return 6;
        } else {
            fds.push_back(::open(path.c_str(), O_RDONLY));
            offsets.push_back(data_offset(path));
            if (fds.back() < 0) return 6;
        }
    }
    std::vector<char *> kept(static_cast<size_t>(a.cues));
    // Writing to the buffers here makes the kernel supply their pages before the clock starts. In
    // the other modes the pages of a fresh malloc are first touched by the read itself, and that
    // cost falls inside the timing.
    if (a.mode == "touched") {
        for (auto &b : kept) {
            b = static_cast<char *>(std::malloc(static_cast<size_t>(a.buffer)));
            std::memset(b, 1, static_cast<size_t>(a.buffer));
        }
    }
    const double t0 = now_us();
    for (int i = 0; i < a.cues; ++i) {
        const cue_place p = place_of(i, a.files, a.short_files);
        const int f = i % a.files;
        // Rounded down to a whole frame, so that the byte offset below stays a multiple of the
        // frame size: 485 ms gives 21388.5, so frame 21388 and byte 85552 of the sound data.
        const int64_t frame = int64_t{p.start_ms} * rate / 1000;
        if (a.mode != "touched") kept[i] = static_cast<char *>(std::malloc(static_cast<size_t>(a.buffer)));
        if (a.mode == "sndfile") {
            // sf_read_raw counts in bytes but wants whole frames. Both buffer sizes fit: 120960 /
            // 4 = 30240 frames and 20160 / 4 = 5040.
            sf_seek(sfs[f], frame, SEEK_SET);
            if (sf_read_raw(sfs[f], kept[i], a.buffer) != a.buffer) return 7;
        } else {
            // Anything but a full buffer is an error, as a short read would make the reference
            // look faster than it is. place_of keeps the starts far enough from the end of the
            // file for this.
            if (::pread(fds[f], kept[i], static_cast<size_t>(a.buffer), offsets[f] + frame * frame_bytes) !=
                a.buffer)
                return 7;
        }
    }
    say("inner_us", now_us() - t0);
    say("peak_mb", own_peak_mb());
    return 0;
}

// Takes the element at index q * n, rounded down and held to the last one, without interpolating.
// For 200 values and q = 0.99 that is index 198, the second largest. An empty list gives 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

// Message to report for one cue, repeated: a cue that is there already
// (reloaded) and a new cue each time; and a pread of the same bytes into a
// touched buffer.
int child_latency(const child_args &a) {
    project p(a.folder, cue_bytes);
    const int n = a.cues;
    std::vector<double> reload, fresh, plain;
    const cue_place place = place_of(5, a.files, a.short_files);
    // The first install of cue 2 happens outside the clock, so that each preload in the loop below
    // finds the cue already there.
    p.preload(2, place);
    rt::sync(60);
    for (int i = 0; i < n; ++i) {
        // The count before the message is what the wait compares with: the sample ends when
        // installed has moved, not merely when a sync returns.
        const int before = p.installed;
        const double t0 = now_us();
        p.preload(2, place);
        while (p.installed == before) rt::sync(60);
        reload.push_back(now_us() - t0);
    }
    for (int i = 0; i < n; ++i) {
        const int before = p.installed;
        const double t0 = now_us();
        // Numbers run from 3, since 2 is taken by the reloaded cue, and none is used twice, so
        // each message makes a new cue.
        p.preload(3 + i, place_of(i, a.files, a.short_files));
        while (p.installed == before) rt::sync(60);
        fresh.push_back(now_us() - t0);
    }
    // One install before the clock, then n reloads and n new cues.
    p.check(2 * n + 1);
    const std::string path = a.folder + "/" + place.file;
    const int fd = ::open(path.c_str(), O_RDONLY);
    // Filled in advance, so that no first touch of a page falls into the pread samples.
    std::vector<char> buffer(cue_bytes, 1);
    for (int i = 0; i < n; ++i) {
        const double t0 = now_us();
        if (::pread(fd, buffer.data(), cue_bytes, 4096) != cue_bytes) return 7;
        plain.push_back(now_us() - t0);
    }
    ::close(fd);
    say("reload_p50", percentile(reload, 0.5));
    say("reload_p99", percentile(reload, 0.99));
    say("new_p50", percentile(fresh, 0.5));
    say("new_p99", percentile(fresh, 0.99));
    say("pread_p50", percentile(plain, 0.5));
    say("pread_p99", percentile(plain, 0.99));
    rt::free_object(p.x);
    rt::stop();
    return 0;
}

// "open" of new files, one after the other, each waited for; against
// sf_open, a read of the same bytes, sf_close.
int child_open(const child_args &a) {
    // The caller passes as many files as cues, so i % files never comes back to a file and each
    // "open" meets a new one. With fewer files the later rounds of the loop would measure
    // reopening instead.
    if (a.mode == "open") {
        project p(a.folder, cue_bytes);
        static host_symbol *open = gensym("open");
        const double t0 = now_us();
        for (int i = 0; i < a.cues; ++i) {
            host_atom name = symbol_atom(short_name(i % a.files).c_str());
            rt::send_message(p.x, open, 1, &name);
            rt::sync(60);
        }
        say("inner_us", now_us() - t0);
        if (p.console.errors != 0) return 4;
        rt::free_object(p.x);
        rt::stop();
        return 0;
    }
    // One buffer serves all the reads, which keeps allocation out of the timed loop.
    std::vector<char> buffer(cue_bytes);
    const double t0 = now_us();
    for (int i = 0; i < a.cues; ++i) {
        SF_INFO info{};
        SNDFILE *f = sf_open((a.folder + "/" + short_name(i % a.files)).c_str(), SFM_READ, &info);
        if (!f) return 6;
        // The minimum keeps the request within a file that holds less than a buffer. The
        // one-second files hold 176400 bytes, so here 120960 are read.
        sf_read_raw(f, buffer.data(), std::min<sf_count_t>(cue_bytes, info.frames * frame_bytes));
        sf_close(f);
    }
    say("inner_us", now_us() - t0);
    return 0;
}

int run_child(int argc, char **argv) {
    child_args a;
    // Arguments come in pairs after --child, in the order spawn writes them, though any order
    // would do. Unknown keys are passed over without a message, and so is a last key that has no
    // value.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "mode") a.mode = v;
        else if (k == "folder") a.folder = v;
        else if (k == "cues") a.cues = std::atoi(v.c_str());
        else if (k == "files") a.files = std::atoi(v.c_str());
        else if (k == "buffer") a.buffer = std::atoi(v.c_str());
        else if (k == "short") a.short_files = v == "1";
    }
    if (a.mode == "project") return child_project(a);
    if (a.mode == "floor" || a.mode == "sndfile" || a.mode == "touched") return child_reference(a);
    if (a.mode == "latency") return child_latency(a);
    if (a.mode == "open" || a.mode == "sfopen") return child_open(a);
    // An unknown mode gives a nonzero status, which the parent treats as a failed child.
    return 2;
}

// ---------------------------------------------------------------- the parent

struct outcome {
    // The first three are measured by the parent from outside the process; said holds what the
    // child printed through say, by key.
    double wall_us = 0, cpu_us = 0, maxrss_mb = 0;
    std::map<std::string, double> said;
};

std::string g_self, g_folder;

outcome spawn(const child_args &a) {
    std::vector<std::string> words = {g_self,  "--child", "mode",  a.mode,
                                      "folder", g_folder,  "cues",  std::to_string(a.cues),
                                      "files",  std::to_string(a.files), "buffer", std::to_string(a.buffer),
                                      "short",  a.short_files ? "1" : "0"};
    // The pointers lead into the strings of words, so words must stay alive and unchanged until
    // posix_spawn has been called.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe; its standard error stays that
    // of the parent, so error messages still reach the terminal.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // From before the spawn until wait4 has returned, so wall_us includes starting the process,
    // loading its libraries and tearing it down, memory release included.
    const double t0 = now_us();
    pid_t pid;
    if (posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // The read ends when no write end is left open, which is why the parent has just closed its
    // own copy. Draining the pipe before wait4 also means a child cannot block on a full pipe
    // while the parent waits for it to exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    outcome o;
    o.wall_us = now_us() - t0;
    ::close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "preload_compare: child %s failed (status %d)\n", a.mode.c_str(), status);
        std::exit(1);
    }
    o.cpu_us = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e6 + use.ru_utime.tv_usec + use.ru_stime.tv_usec;
    // Linux gives ru_maxrss in KiB.
    o.maxrss_mb = use.ru_maxrss / 1024.0;
    char key[64];
    double value;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Lines that are not a key and a number are skipped. The width of 63 leaves room in key
        // for the terminating zero.
        if (std::sscanf(line.c_str(), "%63s %lf", key, &value) == 2) o.said[key] = value;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return o;
}

// With an even count this is the upper of the two middle values: for --rounds 4, the third
// smallest.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Runs the variants in rounds; returns each variant's outcomes by round.
std::vector<std::vector<outcome>> rounds_of(const std::vector<child_args> &variants, int rounds) {
    std::vector<std::vector<outcome>> got(variants.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < variants.size(); ++k) {
            // Round r starts at variant r, so no variant always runs first or always follows the
            // same point in the sequence: with three variants the orders are 0 1 2, then 1 2 0,
            // then 2 0 1. Results are filed under v, not k, so got[v][r] is the outcome of variant
            // v in round r, as ratio relies on.
            const size_t v = (k + static_cast<size_t>(r)) % variants.size();
            got[v].push_back(spawn(variants[v]));
        }
    return got;
}

// The median over rounds of f(variant's outcome) / f(reference's outcome).
template <typename F>
double ratio(const std::vector<outcome> &v, const std::vector<outcome> &ref, F f) {
    // The ratio is formed within a round before the median is taken, so a slow spell of the
    // machine that hits both processes largely cancels. Times of 20, 30 and 50 ms against 10, 20
    // and 20 give 2, 1.5 and 2.5, so 2; dividing the medians would give 1.5. The reference needs
    // at least as many rounds as the variant.
    std::vector<double> r;
    for (size_t i = 0; i < v.size(); ++i) r.push_back(f(v[i]) / f(ref[i]));
    return median(r);
}

double wall(const outcome &o) { return o.wall_us; }
double cpu(const outcome &o) { return o.cpu_us; }
// Throws if the child did not print inner_us; the latency children do not, and their figures are
// read by key instead.
double inner(const outcome &o) { return o.said.at("inner_us"); }

void write_files(bool quick) {
    for (int i = 0; i < 20; ++i)
        bench::write_sound(g_folder + "/" + long_name(i), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate,
                           rate * long_seconds);
    // The tables below must not ask for more files than are written here: 20 long ones, and 100 or
    // 1000 short ones depending on quick.
    const int shorts = quick ? 100 : 1000;
    for (int i = 0; i < shorts; ++i)
        bench::write_sound(g_folder + "/" + short_name(i), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate,
                           rate * short_ms / 1000);
}

}  // namespace

int main(int argc, char **argv) {
    // Tested before anything else, so that a child neither parses the parent's options nor writes
    // files of its own.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child(argc, argv);
    int rounds = 5;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else {
            std::fprintf(stderr, "usage: preload_compare [--rounds N] [--quick]\n");
            return 2;
        }
    }
    // Children inherit the limit, and a reference child holds all its files open at once, up to
    // 1000 of them, which comes close to a usual soft limit of 1024.
    rlimit fd_limit{};
    if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0) {
        fd_limit.rlim_cur = fd_limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &fd_limit);
    }
    char self[4096];
    // The running program's real path, whatever argv[0] or the current folder is. readlink adds no
    // terminating zero, hence the explicit length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    g_self.assign(self, static_cast<size_t>(n));
    // Lives until main returns, so the files outlast the last child.
    bench::temp_folder folder;
    g_folder = folder.path().string();
    write_files(quick);
    const int big = quick ? 500 : 2000;
    std::printf("preload_compare: medians over %d rounds, each variant a whole process; ratios to the naive floor\n",
                rounds);
    std::printf("(one thread, pread into a fresh malloc per cue) unless said otherwise\n\n");

    {
        auto v = [&](const char *mode) {
            child_args a;
            a.mode = mode;
            a.cues = big;
            a.files = 20;
            return a;
        };
        // The same processes with no cue: what a process holds before any
        // buffer (code, libraries, thread stacks, the runtime's own state),
        // so that the memory the preloads add beyond their buffers can be
        // told apart from what the process costs anyway.
        auto empty = [&](const char *mode) {
            child_args a = v(mode);
            a.cues = 0;
            return a;
        };
        // The order of this list fixes the indices taken just below; change both together.
        auto got = rounds_of({v("floor"), v("project"), v("sndfile"), v("touched"), empty("floor"), empty("project")},
                             rounds);
        const auto &fl = got[0], &pr = got[1], &sf = got[2], &to = got[3], &fl0 = got[4], &pr0 = got[5];
        std::printf("%d cues x %d bytes from 20 files       project  libsndfile  touched-pages  (floor median)\n",
                    big, cue_bytes);
        std::printf("  whole process, wall               %7.2fx  %9.2fx  %12.2fx   %9.1f ms\n", ratio(pr, fl, wall),
                    ratio(sf, fl, wall), ratio(to, fl, wall), median([&] {
                        std::vector<double> w;
                        for (auto &o : fl) w.push_back(o.wall_us / 1000);
                        return w;
                    }()));
        std::printf("  whole process, CPU time           %7.2fx  %9.2fx  %12.2fx\n", ratio(pr, fl, cpu),
                    ratio(sf, fl, cpu), ratio(to, fl, cpu));
        std::printf("  first message to last report      %7.2fx  %9.2fx  %12.2fx   (reads alone for the references)\n",
                    ratio(pr, fl, inner), ratio(sf, fl, inner), ratio(to, fl, inner));
        std::vector<double> rss, mapped, floor_rss;
        for (auto &o : pr) {
            rss.push_back(o.maxrss_mb);
            mapped.push_back(o.said.at("mapped_mb"));
        }
        for (auto &o : fl) floor_rss.push_back(o.maxrss_mb);
        // What the buffers alone must occupy: 2000 x 120960 bytes are 230.7 MiB.
        const double held_mb = double(big) * cue_bytes / (1 << 20);
        std::printf("  peak resident memory, MiB          %7.1f                          %9.1f      (buffers %.1f)\n",
                    median(rss), median(floor_rss), held_mb);
        // From each process's own peak: the rows below compare what the
        // project holds beyond its buffers with what the floor does, less
        // what either process holds with no cue at all.
        auto own_peak = [](const std::vector<outcome> &runs) {
            std::vector<double> m;
            for (auto &o : runs) m.push_back(o.said.at("peak_mb"));
            return median(m);
        };
        // Two steps of subtraction: a peak of 250 MiB with 230.7 in buffers leaves 19.3 beyond
        // them, and if the process with no cue peaks at 8, the preloads added 11.3, or 4.9% of the
        // buffers.
        const double over = own_peak(pr) - held_mb, floor_over = own_peak(fl) - held_mb;
        const double none = own_peak(pr0), floor_none = own_peak(fl0);
        std::printf("  own peak beyond the buffers, MiB   %7.1f                          %9.1f      (%.1f%% and %.1f%% of the buffers)\n",
                    over, floor_over, 100 * over / held_mb, 100 * floor_over / held_mb);
        std::printf("  with no cue, MiB                   %7.1f                          %9.1f\n", none, floor_none);
        std::printf("  added beyond the buffers, MiB      %7.1f                          %9.1f      (%.1f%% and %.1f%% of the buffers)\n",
                    over - none, floor_over - floor_none, 100 * (over - none) / held_mb,
                    100 * (floor_over - floor_none) / held_mb);
        std::printf("  pool areas mapped, MiB             %7.1f      (%.3fx the buffers; pages never touched are not resident)\n\n",
                    median(mapped), median(mapped) / held_mb);
    }

    {
        std::printf("cues in one object (20160-byte buffers)   per preload   vs 100 cues\n");
        std::vector<child_args> vs;
        // The smallest count must stay first, since per[0] is the base of the last column. A ratio
        // near 1 there means that a preload costs the same however many cues the object holds.
        for (int cues : {100, 1000, 10000}) {
            child_args a;
            a.mode = "project";
            a.cues = quick && cues == 10000 ? 3000 : cues;
            a.files = 20;
            a.buffer = 20160;
            vs.push_back(a);
        }
        auto got = rounds_of(vs, rounds);
        std::vector<double> per;
        for (size_t k = 0; k < vs.size(); ++k) {
            std::vector<double> p;
            // Divided by the count the variant really ran, which quick lowers from 10000 to 3000.
            for (auto &o : got[k]) p.push_back(inner(o) / vs[k].cues);
            per.push_back(median(p));
            std::printf("  %6d cues                            %8.2f us  %8.2fx\n", vs[k].cues, per[k], per[k] / per[0]);
        }
        std::printf("\n");
    }

    {
        std::printf("1000 cues from N files                   project     (whole process, wall; CPU)\n");
        for (int files : {10, 100, quick ? 100 : 1000}) {
            child_args p, f;
            p.mode = "project";
            f.mode = "floor";
            p.cues = f.cues = quick ? 300 : 1000;
            p.files = f.files = files;
            p.short_files = f.short_files = true;
            // The floor opens its files before its own clock starts, so inner_us would leave that
            // work out on one side. Wall and CPU time of the whole process include it on both.
            auto got = rounds_of({f, p}, rounds);
            std::printf("  %5d files                            %7.2fx  %7.2fx\n", files, ratio(got[1], got[0], wall),
                        ratio(got[1], got[0], cpu));
        }
        std::printf("\n");
    }

    {
        child_args l;
        l.mode = "latency";
        l.cues = quick ? 200 : 1000;
        l.files = 20;
        std::vector<std::vector<outcome>> got = rounds_of({l}, rounds);
        // The median over the rounds of a percentile that each child worked out from its own
        // samples. These are plain microseconds, not ratios.
        auto med = [&](const char *k) {
            std::vector<double> v;
            for (auto &o : got[0]) v.push_back(o.said.at(k));
            return median(v);
        };
        std::printf("one cue, message to report (us)          p50       p99\n");
        std::printf("  reloaded cue                        %7.1f  %8.1f\n", med("reload_p50"), med("reload_p99"));
        std::printf("  new cue                             %7.1f  %8.1f\n", med("new_p50"), med("new_p99"));
        std::printf("  pread of the same bytes             %7.1f  %8.1f\n\n", med("pread_p50"), med("pread_p99"));
    }

    {
        child_args o, s;
        o.mode = "open";
        s.mode = "sfopen";
        // Cues and files are kept equal so that no file is opened twice within a child.
        o.cues = s.cues = quick ? 100 : 1000;
        o.files = s.files = quick ? 100 : 1000;
        auto got = rounds_of({s, o}, rounds);
        std::printf("%d \"open\" of new files: %.2fx sf_open + read + sf_close\n", o.cues, ratio(got[1], got[0], inner));
    }
    return 0;
}
