// The adapter's host side in process, against a stand-in for the Pure Data
// side (below): the queues that hand the scheduler thread's and the file
// service's work back to Pure Data's thread, batch-mode waiting, the block
// routine's waits, dropped calls of freed objects, the accounted memory.
// The test's own thread plays Pure Data's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/audio.h"
#include "host/files.h"
#include "host/host.h"
#include "pd/bridge.h"
#include "pd/host_objects.h"
#include "pd/host_queues.h"

// ---------------------------------------------------------------- failing allocations

// Armed on a thread, the next allocation of C++ memory there fails.
namespace {
thread_local bool t_fail_next_new = false;
}  // namespace

// Every form is replaced, so that what one form makes another gives back.
namespace {
void *take(size_t n) {
    if (t_fail_next_new) {
        t_fail_next_new = false;
        return nullptr;
    }
    return std::malloc(n != 0 ? n : 1);
}
void *take_aligned(size_t n, std::align_val_t a) {
    if (t_fail_next_new) {
        t_fail_next_new = false;
        return nullptr;
    }
    const size_t align = static_cast<size_t>(a);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}
void *must(void *p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void *operator new(size_t n) { return must(take(n)); }
void *operator new[](size_t n) { return must(take(n)); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return take(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return take(n); }
void *operator new(size_t n, std::align_val_t a) { return must(take_aligned(n, a)); }
void *operator new[](size_t n, std::align_val_t a) { return must(take_aligned(n, a)); }
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return take_aligned(n, a); }
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return take_aligned(n, a); }
// Every form takes from malloc above, so free gives it back; the compiler
// sees free meet a pointer of operator new and cannot tell that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// ---------------------------------------------------------------- the stand-in

namespace {
std::vector<std::string> g_console;
double g_logical_lead_ms = 0.0;  // how far logical time runs ahead of the clock
const auto g_start = std::chrono::steady_clock::now();
}  // namespace

namespace cdx {
void console(bool is_error, const char *line, void *) {
    g_console.push_back(std::string(is_error ? "error: " : "") + line);
}
void *make_outlet(void *, bool) { return nullptr; }
void outlet_send(void *, const char *, const std::vector<value> &) {}
bool find_file(void *, const char *, std::string &) { return false; }
double clock_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
}
double logical_ms() { return clock_ms() + g_logical_lead_ms; }
double ms_into_next_block() { return 0.0; }
bool dsp_on() { return false; }
double sample_rate() { return 44100.0; }
int block_size() { return 64; }
bool open_panel(void *, void *) { return false; }
}  // namespace cdx

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point soon() { return clock_type::now() + std::chrono::seconds(20); }

struct ran_on {
    std::atomic<int> calls{0};
    std::atomic<bool> off_thread{false};
};

void note_call(ran_on &r) {
    if (!cdx::on_pd_thread()) r.off_thread = true;
    ++r.calls;
}

ran_on g_chain;

// defer -> schedule_delay -> read -> completion -> schedule_defer, as a
// preload travels.
host_async_callback *g_done_cb = nullptr;
host_asyncfile *g_file = nullptr;
char g_buffer[16];

void chain_install(void *, host_symbol *, int16_t, host_atom *) { note_call(g_chain); }
void chain_done(async_params *p) {
    note_call(g_chain);
    EXPECT_EQ(p->result, 0);
    schedule_defer(nullptr, chain_install, 0.0, nullptr, 0, nullptr);
    asyncfile_params_free(p);
}
void chain_read(void *, host_symbol *, int16_t, host_atom *) {
    note_call(g_chain);
    async_params *p = asyncfile_params_new();
    p->file = g_file;
    p->buffer = g_buffer;
    p->count = 8;
    p->callback = g_done_cb;
    EXPECT_EQ(asyncfile_read(p), 0);
}
void chain_body(void *, host_symbol *, int16_t, host_atom *) {
    note_call(g_chain);
    schedule_delay(nullptr, chain_read, 0.0, nullptr, 0, nullptr);
}

class Adapter : public ::testing::Test {
protected:
    void SetUp() override {
        cdx::start_services();
        cdx::settle(soon(), false);
        g_console.clear();
    }
};

TEST_F(Adapter, EveryStepOfALoadRunsOnPureDatasThreadAndOneSettleRunsThemAll) {
    char name[] = "/tmp/cuedex-adapter-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
    ::close(fd);
    ASSERT_EQ(asyncfile_create(name, 0, 1, 0, &g_file, 2), 0);
    g_done_cb = asyncfile_callback_new(chain_done);
    g_chain.calls = 0;

    defer(nullptr, chain_body, nullptr, 0, nullptr);
    EXPECT_EQ(g_chain.calls, 0) << "a deferred call waits for the queue";
    EXPECT_GE(cdx::settle(soon(), false), 4);
    EXPECT_EQ(g_chain.calls, 4);
    EXPECT_FALSE(g_chain.off_thread) << "plug-in code ran off Pure Data's thread";
    EXPECT_EQ(std::memcmp(g_buffer, "01234567", 8), 0);
    EXPECT_EQ(asyncfile_close(g_file), 0);
    ::unlink(name);
}

std::atomic<int> g_failed_read_done{0};
void failed_read_done(async_params *) { ++g_failed_read_done; }

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A read needs no memory: its record carries the file service's job and
// the hand-off to Pure Data's thread. With the next allocation failing it
// is started all the same and completes; the handle's reference goes back
// (its descriptor closes with the handle), and the next read works too.
TEST_F(Adapter, AReadNeedsNoMemoryToStartAndLeavesNothingBehind) {
    char name[] = "/tmp/cuedex-adapter-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
    ::close(fd);
    const size_t before = open_descriptors();
    host_asyncfile *file = nullptr;
    ASSERT_EQ(asyncfile_create(name, 0, 1, 0, &file, 2), 0);
    async_params *p = asyncfile_params_new();
    ASSERT_NE(p, nullptr);
    char buffer[8] = {};
    p->file = file;
    p->buffer = buffer;
    p->count = 8;
    p->callback = asyncfile_callback_new(failed_read_done);
    g_failed_read_done = 0;

    t_fail_next_new = true;
    EXPECT_EQ(asyncfile_read(p), 0);
    t_fail_next_new = false;
    cdx::settle(soon(), false);
    EXPECT_EQ(g_failed_read_done, 1);
    EXPECT_EQ(p->result, 0);
    EXPECT_EQ(std::memcmp(buffer, "01234567", 8), 0);

    std::memset(buffer, 0, sizeof buffer);
    p->position = 8;
    EXPECT_EQ(asyncfile_read(p), 0);
    cdx::settle(soon(), false);
    EXPECT_EQ(g_failed_read_done, 2);
    EXPECT_EQ(p->result, 0);
    EXPECT_EQ(std::memcmp(buffer, "89abcdef", 8), 0);
    EXPECT_TRUE(g_console.empty());

    EXPECT_EQ(asyncfile_close(file), 0);
    EXPECT_EQ(open_descriptors(), before);
    asyncfile_params_free(p);
    ::unlink(name);
}

// The scheduling calls and the hand-off to Pure Data's thread never throw
// into the plug-in (and through C into Pure Data): with C++'s allocator
// failing, each call is still queued and runs.
std::atomic<int> g_survived{0};
void survived(void *, host_symbol *, int16_t argc, host_atom *argv) {
    if (argc == 3 && argv[2].a_w.w_long == 7) ++g_survived;
}
TEST_F(Adapter, SchedulingAndDeferringNeverThrowWhenMemoryFails) {
    host_atom atoms[3] = {};
    for (auto &a : atoms) a.a_type = ATOM_LONG;
    atoms[2].a_w.w_long = 7;
    g_survived = 0;
    auto each = [&](auto call) {
        t_fail_next_new = true;
        EXPECT_NO_THROW(call());
        t_fail_next_new = false;
    };
    each([&] { defer(nullptr, survived, nullptr, 3, atoms); });
    each([&] { schedule_delay(nullptr, survived, 0.0, nullptr, 3, atoms); });
    each([&] { schedule_defer(nullptr, survived, 0.0, nullptr, 3, atoms); });
    each([&] { schedule_defer(nullptr, survived, 5.0, nullptr, 3, atoms); });
    each([&] { EXPECT_TRUE(cdx::to_pd_thread(nullptr, [] { ++g_survived; })); });
    while (g_survived < 5 && cdx::wait_for_progress(soon()) > 0) {
    }
    cdx::settle(soon(), false);
    EXPECT_EQ(g_survived, 5);
}

std::atomic<int> g_ticks{0};
std::atomic<bool> g_keep_ticking{true};
void ticker(void *, host_symbol *, int16_t, host_atom *) {
    ++g_ticks;
    if (g_keep_ticking) schedule_delay(nullptr, ticker, 2.0, nullptr, 0, nullptr);
}

TEST_F(Adapter, ACallThatSchedulesItselfLaterNeverKeepsASettleWaiting) {
    g_keep_ticking = true;
    g_ticks = 0;
    schedule_delay(nullptr, ticker, 0.0, nullptr, 0, nullptr);
    // Each settle returns (no deadline is met) while the ticker goes on.
    for (int i = 0; i < 20; ++i) ASSERT_GE(cdx::settle(soon(), false), 0);
    while (g_ticks < 3) cdx::wait_for_progress(soon());
    g_keep_ticking = false;
    while (cdx::wait_for_progress(soon()) > 0) {
    }
    EXPECT_GE(g_ticks, 3);
}

int g_deferred = 0;
void deferred(void *, host_symbol *, int16_t, host_atom *) { ++g_deferred; }
std::atomic<int> g_later{0};
void later(void *, host_symbol *, int16_t, host_atom *) { ++g_later; }

TEST_F(Adapter, AWaitingBlockRunsTheServicesWorkButNotDeferredCalls) {
    g_deferred = 0;
    g_later = 0;
    defer(nullptr, deferred, nullptr, 0, nullptr);
    schedule_delay(nullptr, later, 30.0, nullptr, 0, nullptr);
    // Nothing of the services is there at first: the wait goes on to the
    // call scheduled 30 ms ahead, and runs it; the deferred call stays.
    EXPECT_GT(cdx::wait_for_progress(soon()), 0);
    EXPECT_EQ(g_later, 1);
    EXPECT_EQ(g_deferred, 0);
    EXPECT_EQ(cdx::wait_for_progress(soon()), 0) << "nothing left to come for a block";
    cdx::settle(soon(), false);
    EXPECT_EQ(g_deferred, 1);
}

host_class *g_probe = nullptr;
int g_probe_made = 0;
void *probe_new() {
    ++g_probe_made;
    return newobject(g_probe);
}
int probe_main() {
    setup(&g_probe, reinterpret_cast<method>(probe_new), nullptr, static_cast<int32_t>(sizeof(host_object)), nullptr,
          ARG_END);
    return 0;
}

TEST_F(Adapter, ACallDeferredToAnObjectFreedBeforeItRunsIsDropped) {
    void *cls = cdx::load_class("adapter-probe", probe_main);
    ASSERT_NE(cls, nullptr);
    int wrapper = 0;
    void *x = cdx::create_object(cls, &wrapper, {});
    ASSERT_NE(x, nullptr);
    g_deferred = 0;
    defer(x, deferred, nullptr, 0, nullptr);
    defer(nullptr, deferred, nullptr, 0, nullptr);
    cdx::destroy_object(x);
    cdx::settle(soon(), false);
    EXPECT_EQ(g_deferred, 1);
}

TEST_F(Adapter, CreationAndMessagesAreRefusedAsTheHostRefusesThem) {
    void *cls = cdx::load_class("adapter-probe", probe_main);
    ASSERT_NE(cls, nullptr);
    int wrapper = 0;
    cdx::value extra;
    extra.kind = cdx::value::long_value;
    extra.l = 3;
    EXPECT_EQ(cdx::create_object(cls, &wrapper, {extra}), nullptr);
    void *x = cdx::create_object(cls, &wrapper, {});
    ASSERT_NE(x, nullptr);
    cdx::deliver(x, "nothing", {});
    cdx::destroy_object(x);
    cdx::settle(soon(), false);
    const std::vector<std::string> want = {
        "error: adapter-probe: bad creation arguments (expected no arguments)",
        "error: adapter-probe: no method for nothing",
    };
    EXPECT_EQ(g_console, want);
}

// The memory pools are cuehost's own (runtime/memory.cpp): every block
// given back wrongly (to the other pair, with another size, twice, never
// made) is told, one line each, and never reaches the C library's free; a
// block given back wrongly is freed once, so what follows is "already
// given back".
TEST_F(Adapter, BlocksGivenBackWronglyAreTold) {
    char *a = getbytes(32);
    char *b = t_getbytes(16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(getbytes(0), nullptr);
    EXPECT_EQ(t_getbytes(-5), nullptr);
    freebytes(a, 31);    // wrong size
    t_freebytes(a, 32);  // given back already
    freebytes(b, 16);    // wrong pair
    freebytes(a, 32);    // twice
    t_freebytes(b, 16);
    int on_stack = 0;
    t_freebytes(&on_stack, 4);
    cdx::settle(soon(), false);
    std::vector<std::string> got;
    for (std::string line : g_console) {
        for (size_t at; (at = line.find("0x")) != std::string::npos;) {
            size_t end = at + 2;
            while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
            line.replace(at, end - at, "P");
        }
        got.push_back(line);
    }
    const std::vector<std::string> want = {
        "error: host: getbytes: bad size 0",
        "error: host: t_getbytes: bad size -5",
        "error: host: freebytes: block P given back with size 31 was made by getbytes with size 32",
        "error: host: t_freebytes: block P (size 32) was already given back",
        "error: host: freebytes: block P given back with size 16 was made by t_getbytes with size 16",
        "error: host: freebytes: block P (size 32) was already given back",
        "error: host: t_freebytes: block P (size 16) was already given back",
        "error: host: t_freebytes: block P (size 4) was never given out",
    };
    EXPECT_EQ(got, want);
}

// A block routine that needs a call scheduled for later: the host waits
// for it in batch mode only.
host_class *g_waiter = nullptr;
std::atomic<int> g_arrived{0};
int g_calls = 0;
int g_real_time_calls = 0;
void arrive(void *, host_symbol *, int16_t, host_atom *) { g_arrived = 1; }
int32_t waiter_perform(void *, float **outs, int32_t, int32_t frames) {
    ++g_calls;
    if (g_arrived == 0) {
        if (sys_getoffline() != 0) return PERFORM_WAIT;
        ++g_real_time_calls;
    }
    for (int32_t i = 0; i < frames; ++i) outs[0][i] = g_arrived != 0 ? 1.0f : 0.0f;
    return PERFORM_DONE;
}
void *waiter_new() {
    void *x = newobject(g_waiter);
    if (x != nullptr) {
        EXPECT_EQ(signal_outlets_new(x, 1), 0);
    }
    return x;
}
int waiter_main() {
    setup(&g_waiter, reinterpret_cast<method>(waiter_new), nullptr, static_cast<int32_t>(sizeof(host_object)),
          nullptr, ARG_END);
    addperform(waiter_perform);
    return 0;
}

TEST_F(Adapter, ABlockThatWaitsIsCalledAgainWhenWhatItNeedsHasRunInBatchModeOnly) {
    void *cls = cdx::load_class("adapter-waiter", waiter_main);
    ASSERT_NE(cls, nullptr);
    ASSERT_TRUE(cdx::class_has_perform(cls));
    int wrapper = 0;
    void *x = cdx::create_object(cls, &wrapper, {});
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(cdx::signal_outlet_count(x), 1);
    float block[64];
    float *outs[1] = {block};

    // Real time (logical time keeps to the clock): filled at once, no wait.
    cdx::update_offline();
    ASSERT_FALSE(cdx::offline());
    g_arrived = 0;
    g_calls = g_real_time_calls = 0;
    schedule_delay(nullptr, arrive, 30.0, nullptr, 0, nullptr);
    cdx::perform(x, outs, 1, 64);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(block[0], 0.0f);
    while (cdx::wait_for_progress(soon()) > 0) {
    }

    // Batch mode: logical time half a second and more ahead of the clock.
    g_logical_lead_ms = 600.0;
    cdx::update_offline();
    ASSERT_TRUE(cdx::offline());
    g_arrived = 0;
    g_calls = g_real_time_calls = 0;
    schedule_delay(nullptr, arrive, 30.0, nullptr, 0, nullptr);
    cdx::perform(x, outs, 1, 64);
    EXPECT_EQ(block[0], 1.0f) << "the block did not wait for the call it needed";
    EXPECT_EQ(g_real_time_calls, 0);

    // What never comes: after a few empty rounds it is called as in real time.
    g_arrived = 0;
    g_calls = g_real_time_calls = 0;
    cdx::perform(x, outs, 1, 64);
    EXPECT_EQ(g_real_time_calls, 1);
    EXPECT_EQ(block[0], 0.0f);
    cdx::destroy_object(x);
}

}  // namespace

namespace {

std::atomic<int> g_again{0};
void again(void *, host_symbol *, int16_t, host_atom *) {
    ++g_again;
    defer(nullptr, again, nullptr, 0, nullptr);
}

TEST_F(Adapter, WorkThatQueuesItselfForEverEndsASettleAtItsDeadline) {
    g_again = 0;
    defer(nullptr, again, nullptr, 0, nullptr);
    EXPECT_LT(cdx::settle(clock_type::now() + std::chrono::milliseconds(50), false), 0);
    EXPECT_GT(g_again, 1);
    // What is left is dropped with the process; nothing runs it again.
}

}  // namespace
