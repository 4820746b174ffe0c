// The main queue, the scheduler thread, the file service, sync, stop/start.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/core/file_service.h"
#include "runtime/memory.h"
#include "runtime_fixture.h"

namespace {

// Where and with what a routine was called; written on one thread and read
// by the test after sync/run_main_queue, which order the accesses.
struct call_record {
    std::atomic<int> calls{0};
    std::atomic<bool> on_main{false};
    std::atomic<bool> on_file_service{false};
    std::vector<host_atom> atoms;
    host_symbol *s = nullptr;
    void *x = nullptr;
};

// [any thread]
void record(void *x, host_symbol *s, int16_t argc, host_atom *argv) {
    auto *r = static_cast<call_record *>(x);
    r->x = x;
    r->s = s;
    r->atoms.assign(argv, argv + argc);
    r->on_main.store(rt::on_main_thread(), std::memory_order_relaxed);
    r->on_file_service.store(rt::file_service::on_file_service(), std::memory_order_relaxed);
    r->calls.fetch_add(1, std::memory_order_release);
}

struct ticker {
    host_object header;
    int32_t n;
};
host_class *ticker_class;

void *ticker_new(int32_t n) {
    auto *t = static_cast<ticker *>(newobject(ticker_class));
    t->n = n;
    return t;
}
void ticker_free(void *x) { post("free %d", static_cast<int>(static_cast<ticker *>(x)->n)); }

host_class *tickers() {
    return rt::register_class("ticker", [] {
        setup(&ticker_class, reinterpret_cast<method>(&ticker_new), reinterpret_cast<method>(&ticker_free),
              sizeof(ticker), nullptr, ARG_OPT_LONG, ARG_END);
    });
}

void *make_ticker(int32_t n) {
    host_atom a = long_atom(n);
    return rt::make_object(tickers(), 1, &a);
}

using Queues = RuntimeTest;

TEST_F(Queues, ACallScheduledFromTheMainThreadRunsOnTheScheduler) {
    call_record r;
    schedule_delay(&r, &record, 1.0, gensym("tick"), 0, nullptr);
    ASSERT_TRUE(rt::sync(10));
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_FALSE(r.on_main.load());
    EXPECT_FALSE(r.on_file_service.load());
    EXPECT_EQ(r.s, gensym("tick"));
}

TEST_F(Queues, ScheduleDeferFromAnotherThreadRunsOnTheMainThread) {
    call_record now, later;
    std::thread([&] {
        schedule_defer(&now, &record, 0, nullptr, 0, nullptr);
        schedule_defer(&later, &record, 5.0, nullptr, 0, nullptr);
    }).join();
    EXPECT_EQ(now.calls.load(), 0) << "ran before the main thread ran its queue";
    rt::run_main_queue();
    EXPECT_EQ(now.calls.load(), 1);
    ASSERT_TRUE(rt::sync(10));
    EXPECT_EQ(later.calls.load(), 1);
    EXPECT_TRUE(now.on_main.load());
    EXPECT_TRUE(later.on_main.load());
}

TEST_F(Queues, DeferQueuesEvenOnTheMainThread) {
    call_record r;
    defer(&r, &record, nullptr, 0, nullptr);
    EXPECT_EQ(r.calls.load(), 0);
    rt::run_main_queue();
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_TRUE(r.on_main.load());
}

// The caller overwrites its atoms right after the call; the routine must
// still see what was passed.
TEST_F(Queues, DeferAndTheSchedulersCopyTheirAtoms) {
    using deferrer = void (*)(call_record *, host_atom *);
    const std::pair<const char *, deferrer> calls[] = {
        {"defer", [](call_record *r, host_atom *a) { defer(r, &record, gensym("m"), 3, a); }},
        {"schedule_delay", [](call_record *r, host_atom *a) { schedule_delay(r, &record, 0, gensym("m"), 3, a); }},
        {"schedule_defer", [](call_record *r, host_atom *a) { schedule_defer(r, &record, 2, gensym("m"), 3, a); }},
    };
    for (const auto &[name, call] : calls) {
        call_record r;
        host_atom atoms[3] = {long_atom(7), float_atom(0.5f), symbol_atom("x")};
        call(&r, atoms);
        for (auto &a : atoms) a = long_atom(-1);
        ASSERT_TRUE(rt::sync(10)) << name;
        ASSERT_EQ(r.calls.load(), 1) << name;
        EXPECT_EQ(rt::atoms_text(r.atoms.data(), 3), "7 0.5 x") << name;
    }
}

TEST_F(Queues, FreeingAnObjectDropsItsDeferredCallsButNotItsScheduledOnes) {
    void *x = make_ticker(1);
    static std::atomic<int> deferred{0}, scheduled{0};
    deferred = 0;
    scheduled = 0;
    defer(x, [](void *, host_symbol *, int16_t, host_atom *) { ++deferred; }, nullptr, 0, nullptr);
    schedule_defer(x, [](void *, host_symbol *, int16_t, host_atom *) { ++scheduled; }, 0, nullptr, 0, nullptr);
    schedule_delay(x, [](void *, host_symbol *, int16_t, host_atom *) { ++scheduled; }, 1, nullptr, 0, nullptr);
    rt::free_object(x);
    ASSERT_TRUE(rt::sync(10));
    EXPECT_EQ(deferred.load(), 0);
    EXPECT_EQ(scheduled.load(), 2);
}

// A stale pointer is all a routine may hold once the object is gone: a call
// deferred to it after the free, from any thread, must not run either.
TEST_F(Queues, ACallDeferredToAnObjectAlreadyFreedIsDropped) {
    static std::atomic<int> ran{0};
    ran = 0;
    const list_method count = [](void *, host_symbol *, int16_t, host_atom *) { ++ran; };
    void *x = make_ticker(1);
    rt::free_object(x);
    defer(x, count, nullptr, 0, nullptr);
    std::thread([&] { defer(x, count, nullptr, 0, nullptr); }).join();
    ASSERT_TRUE(rt::sync(10));
    EXPECT_EQ(ran.load(), 0);
    // A pointer that never was an object is no object freed: it runs.
    int plain = 0;
    defer(&plain, count, nullptr, 0, nullptr);
    rt::run_main_queue();
    EXPECT_EQ(ran.load(), 1);
}

// A call deferred while the object is being made belongs to it once it is
// made, and goes with it when it is freed.
TEST_F(Queues, ACallDeferredDuringCreationFollowsTheObject) {
    static std::atomic<int> ran{0};
    ran = 0;
    static host_class *c = nullptr;
    c = rt::register_class("deferring", [] {
        setup(&c, reinterpret_cast<method>(+[]() -> void * {
                  void *x = newobject(c);
                  defer(x, [](void *, host_symbol *, int16_t, host_atom *) { ++ran; }, nullptr, 0, nullptr);
                  return x;
              }),
              nullptr, sizeof(host_object), nullptr, ARG_END);
    });
    void *kept = rt::make_object(c, 0, nullptr);
    void *gone = rt::make_object(c, 0, nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(gone, nullptr);
    rt::free_object(gone);
    rt::run_main_queue();
    EXPECT_EQ(ran.load(), 1);
}

// rt::stop always ends: held reads are let go, and work that cannot finish in
// the drain's time is dropped with a line that says so.
TEST_F(Queues, StopEndsWhenWorkCannotFinishInTime) {
    call_record r;
    schedule_delay(&r, &record, 3600e3, nullptr, 0, nullptr);
    // A read held on the file service.
    const std::string file = ::testing::TempDir() + "cuedex-stop-" + std::to_string(::getpid());
    std::FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);
    host_asyncfile *h = nullptr;
    ASSERT_EQ(asyncfile_create(file.c_str(), 0, 1, 0, &h, 2), HOST_NO_ERR);
    static std::atomic<int> read_done{0};
    read_done = 0;
    char buffer[4] = {};
    async_params *p = asyncfile_params_new();
    p->file = h;
    p->count = 4;
    p->buffer = buffer;
    p->callback = asyncfile_callback_new([](async_params *) { ++read_done; });
    rt::hold_reads(true);
    ASSERT_EQ(asyncfile_read(p), HOST_NO_ERR);
    take_lines();
    rt::stop(0.05);
    const std::vector<std::string> lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: stop: work still pending after 0.05 seconds is dropped");
    EXPECT_EQ(r.calls.load(), 0);
    EXPECT_EQ(read_done.load(), 1);
    EXPECT_EQ(p->result, HOST_NO_ERR);
    asyncfile_close(h);
    asyncfile_params_free(p);
    std::remove(file.c_str());
    rt::start();
    // The next run starts clean: nothing of the last one is pending.
    EXPECT_TRUE(rt::sync(10));
    EXPECT_EQ(r.calls.load(), 0);
}

// main -> scheduler -> file service -> main: sync returns only once the last
// hop has run, though every hop hands on before it ends.
TEST_F(Queues, SyncWaitsForAChainAcrossEveryContext) {
    static call_record last;
    last.calls = 0;
    static std::atomic<bool> hop1_on_scheduler{false}, hop2_on_service{false};
    schedule_delay(nullptr, [](void *, host_symbol *, int16_t, host_atom *) {
        hop1_on_scheduler = !rt::on_main_thread() && !rt::file_service::on_file_service();
        rt::file_service::submit([] {
            hop2_on_service = rt::file_service::on_file_service();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            schedule_defer(&last, &record, 0, nullptr, 0, nullptr);
        });
    }, 5.0, nullptr, 0, nullptr);
    ASSERT_TRUE(rt::sync(10));
    EXPECT_TRUE(hop1_on_scheduler.load());
    EXPECT_TRUE(hop2_on_service.load());
    EXPECT_EQ(last.calls.load(), 1);
    EXPECT_TRUE(last.on_main.load());
}

TEST_F(Queues, SyncGivesUpWhenTimeRunsOut) {
    call_record r;
    schedule_delay(&r, &record, 1000.0, nullptr, 0, nullptr);
    EXPECT_FALSE(rt::sync(0.01));
    EXPECT_EQ(r.calls.load(), 0);
    EXPECT_TRUE(rt::sync(10));
    EXPECT_EQ(r.calls.load(), 1);
}

std::atomic<bool> g_again{false};

void defer_again(void *, host_symbol *, int16_t, host_atom *) {
    if (g_again.load()) defer(nullptr, &defer_again, nullptr, 0, nullptr);
}

TEST_F(Queues, SyncKeepsToItsTimeWhenTheMainQueueNeverEmpties) {
    g_again = true;
    defer(nullptr, &defer_again, nullptr, 0, nullptr);
    EXPECT_FALSE(rt::sync(0.02));
    g_again = false;
    EXPECT_TRUE(rt::sync(10));
}

TEST_F(Queues, LinesFromOtherThreadsComeOutInOrderOnTheMainThread) {
    std::thread([] {
        post("one %d", 1);
        error("two %s", "2");
        rt::console_line("three");
    }).join();
    EXPECT_TRUE(lines_.empty());
    post("here");
    rt::run_main_queue();
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"here", "one 1", "error: two 2", "three"}));
}

TEST_F(Queues, LongLinesAreNotCut) {
    const std::string word(5000, 'w');
    post("%s|%s", word.c_str(), word.c_str());
    EXPECT_EQ(take_lines(), std::vector<std::string>{word + "|" + word});
}

TEST_F(Queues, TheAudioStateIsWhatTheHostSet) {
    EXPECT_EQ(sys_getdspstate(), 0);
    rt::set_dsp(true);
    int16_t seen = 0;
    std::thread([&] { seen = sys_getdspstate(); }).join();
    EXPECT_NE(seen, 0);
    rt::set_dsp(false);
    EXPECT_EQ(sys_getdspstate(), 0);
}

TEST_F(Queues, StopFreesNewestFirstDrainsAndStartsAgainFromHandleOne) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        void *a = make_ticker(1);
        make_ticker(2);
        EXPECT_EQ(rt::handle_of(a), 1) << "cycle " << cycle;
        call_record r;
        schedule_delay(&r, &record, 5.0, nullptr, 0, nullptr);
        take_lines();
        rt::stop();
        EXPECT_EQ(take_lines(), (std::vector<std::string>{"free 2", "free 1"}));
        EXPECT_EQ(r.calls.load(), 1) << "stop did not drain";
        EXPECT_TRUE(rt::live_objects().empty());
        rt::start();
    }
}

}  // namespace

namespace {

std::atomic<int> g_own_runs{0};
host_schedule g_own_node{};
// [scheduler thread] Asks again from inside, as a pump does, twice.
void own_routine(void *x, host_symbol *, int16_t, host_atom *) {
    if (g_own_runs.fetch_add(1) < 2) EXPECT_EQ(schedule_node(&g_own_node, x, own_routine, 1.0), 0);
}
std::atomic<int> g_plain_runs{0};
void plain_routine(void *, host_symbol *, int16_t, host_atom *) { ++g_plain_runs; }

}  // namespace

// A routine that keeps itself going with schedule_delay stops for good when
// one of its calls is dropped (no memory, the reserve of nodes taken). One
// in its own node (schedule_node) can never be dropped: it needs no memory.
TEST_F(Queues, ACallInTheCallersOwnNodeRunsWhenNoMemoryAndNoReserveIsLeft) {
    g_own_runs = 0;
    g_plain_runs = 0;
    rt::detail::fault_host_alloc(1, true);
    // Every reserved node taken by calls that wait.
    for (int i = 0; i < 200; ++i) schedule_delay(nullptr, plain_routine, 400.0, nullptr, 0, nullptr);
    take_lines();
    schedule_delay(nullptr, plain_routine, 0.0, nullptr, 0, nullptr);
    EXPECT_EQ(schedule_node(&g_own_node, nullptr, own_routine, 0.0), 0);
    EXPECT_EQ(schedule_node(&g_own_node, nullptr, own_routine, 0.0), 1) << "asked twice while it waits";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_own_runs < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_own_runs.load(), 3);
    EXPECT_EQ(g_plain_runs.load(), 0);
    rt::detail::fault_host_alloc(0);
    EXPECT_TRUE(rt::sync(10));
    EXPECT_EQ(g_plain_runs.load(), 128) << "only the reserve's calls ran";
    const std::vector<std::string> lines = take_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error: host: schedule_delay: out of memory, the call is dropped");
}

// A node still waiting at the stop is dropped and free again, so that the
// next run can use it.
TEST_F(Queues, ACallersNodeDroppedAtTheStopIsFreeAgain) {
    g_own_runs = 0;
    EXPECT_EQ(schedule_node(&g_own_node, nullptr, own_routine, 3600e3), 0);
    rt::stop(0.05);
    take_lines();
    rt::start();
    g_own_runs = 2;
    EXPECT_EQ(schedule_node(&g_own_node, nullptr, own_routine, 0.0), 0);
    EXPECT_TRUE(rt::sync(10));
    EXPECT_EQ(g_own_runs.load(), 3);
}
