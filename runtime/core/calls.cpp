// The host's scheduling calls, the same in both hosts: defer,
// schedule_delay, schedule_defer and schedule_node on the core's queues.
//
// None of them throws into a plug-in: a call's node and its copy of the
// atoms come from the host's memory hook, and when that has none, from a
// reserve of nodes kept aside (for calls of few atoms), so that the
// hand-offs of a read still go through when memory has run out. Only a
// call that finds neither is dropped, with an "error: host: " line.
//
// Owners. A deferred call's owner is its object: it is dropped when the
// object is freed first (the host takes it out of the queue then, and a
// call queued for an object already freed is never queued). Scheduled calls
// (schedule_delay, schedule_defer) have no owner and run even when x has
// been freed: each such call of the plug-ins hands on something it owns
// (a load request, which the pending-load book keeps valid while its cue
// or list is gone, cues/load_pipeline.cpp) and reaches its object only
// through what it owns; dropping it would lose what it owns. A routine
// that needs its object (a report to send) defers to it.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "host/host.h"
#include "runtime/core/work.h"
#include "runtime/lasting.h"

namespace rt::core {
namespace {

// A call of a list_method with the host's copy of the atoms, which follow
// the node in the same block.
struct call_node : node {
    bool reserved = false;  // from the reserve below
    int16_t argc = 0;
    void *x = nullptr;
    list_method fn = nullptr;
    host_symbol *s = nullptr;
    host_atom *atoms() { return reinterpret_cast<host_atom *>(this + 1); }
};
static_assert(sizeof(call_node) % alignof(host_atom) == 0);

// Nodes for calls of few atoms kept aside, never given back to the system.
constexpr int reserve_nodes = 128;
constexpr int reserve_atoms = 8;
struct reserve_state {
    std::mutex lock;
    call_node *free = nullptr;
    alignas(64) unsigned char storage[reserve_nodes][sizeof(call_node) + reserve_atoms * sizeof(host_atom)];
    reserve_state() {
        for (auto &slot : storage) {
            auto *c = new (slot) call_node;
            c->reserved = true;
            c->next = free;
            free = c;
        }
    }
};
// [any thread]
reserve_state &reserve() { return rt::detail::lasting<reserve_state>(); }

// [any thread]
void destroy_call(node *n) {
    auto *c = static_cast<call_node *>(n);
    if (c->reserved) {
        reserve_state &r = reserve();
        std::lock_guard<std::mutex> guard(r.lock);
        c->next = r.free;
        r.free = c;
        return;
    }
    c->~call_node();
    release_memory(c);
}

// The routine gets the host's copy of the atoms, which it may change.
// [any thread]
void run_call(node *n) {
    auto *c = static_cast<call_node *>(n);
    c->fn(c->x, c->s, c->argc, c->argc > 0 ? c->atoms() : nullptr);
}

// [any thread]
call_node *make_call(void *x, list_method fn, host_symbol *s, int16_t argc, const host_atom *argv) noexcept {
    if (argc < 0 || !argv) argc = 0;
    call_node *c = nullptr;
    if (void *mem = alloc(sizeof(call_node) + static_cast<size_t>(argc) * sizeof(host_atom))) {
        c = new (mem) call_node;
    } else if (argc <= reserve_atoms) {
        reserve_state &r = reserve();
        std::lock_guard<std::mutex> guard(r.lock);
        c = r.free;
        if (c) r.free = static_cast<call_node *>(c->next);
    }
    if (!c) return nullptr;
    c->next = c->child = c->sibling = nullptr;
    c->owner = nullptr;
    c->owner_handle = 0;
    c->run = &run_call;
    c->destroy = &destroy_call;
    c->to_main = false;
    c->service = false;
    c->argc = argc;
    c->x = x;
    c->fn = fn;
    c->s = s;
    for (int16_t i = 0; i < argc; ++i) c->atoms()[i] = argv[i];
    return c;
}

// [any thread]
void report_error(const char *routine, const char *what) noexcept {
    char line[160];
    std::snprintf(line, sizeof line, "error: %s: %s", routine, what);
    report(line);
}

// [any thread]
void schedule_call(bool to_main, void *x, list_method fn, double delay_ms, host_symbol *s, int16_t argc,
                   host_atom *argv) noexcept {
    const char *routine = to_main ? "schedule_defer" : "schedule_delay";
    if (!fn) return report_error(routine, "no routine");
    call_node *c = make_call(x, fn, s, argc, argv);
    if (!c) return report_error("host", to_main ? "schedule_defer: out of memory, the call is dropped"
                                                : "schedule_delay: out of memory, the call is dropped");
    c->to_main = to_main;
    if (to_main && !(delay_ms > 0)) return post(nullptr, c);
    schedule(c, delay_ms);
}

// The node of schedule_node, inside the caller's host_schedule.
struct own_node : node {
    host_schedule *home = nullptr;
    void *x = nullptr;
    list_method fn = nullptr;
};
static_assert(sizeof(own_node) <= sizeof(host_schedule::words), "host_schedule is too small for the host's node");
static_assert(alignof(own_node) <= alignof(void *));

std::atomic_ref<int32_t> waiting_of(host_schedule *h) { return std::atomic_ref<int32_t>(h->waiting); }

// Free again before the routine runs, so that it may ask again (which makes
// the node anew in the same memory). [any thread]
void run_own(node *n) {
    auto *o = static_cast<own_node *>(n);
    void *x = o->x;
    list_method fn = o->fn;
    waiting_of(o->home).store(0, std::memory_order_release);
    fn(x, nullptr, 0, nullptr);
}
// Dropped unrun (the host stopped): free again.
void drop_own(node *n) { waiting_of(static_cast<own_node *>(n)->home).store(0, std::memory_order_release); }

}  // namespace
}  // namespace rt::core

using namespace rt::core;

// Queued even on the main thread: the message body that calls defer returns
// to its caller first, and the host runs the queue when it is ready. A call
// made at once would run inside the body that asked for it to wait.
// [any thread]
extern "C" void defer(void *x, list_method fn, host_symbol *s, int16_t argc, host_atom *argv) {
    if (!fn) return report_error("defer", "no routine");
    call_node *c = make_call(x, fn, s, argc, argv);
    if (!c) return report_error("host", "defer: out of memory, the call is dropped");
    post(x, c);
}

// [any thread]
extern "C" void schedule_delay(void *x, list_method fn, double delay_ms, host_symbol *s, int16_t argc,
                               host_atom *argv) {
    schedule_call(false, x, fn, delay_ms, s, argc, argv);
}

// [any thread]
extern "C" void schedule_defer(void *x, list_method fn, double delay_ms, host_symbol *s, int16_t argc,
                               host_atom *argv) {
    schedule_call(true, x, fn, delay_ms, s, argc, argv);
}

// [any thread]
extern "C" int16_t schedule_node(host_schedule *home, void *x, list_method fn, double delay_ms) {
    if (!home || !fn) {
        report_error("schedule_node", "no node or no routine");
        return -50;
    }
    int32_t idle = 0;
    if (!waiting_of(home).compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return 1;
    auto *o = new (static_cast<void *>(home->words)) own_node;
    o->callers = true;
    o->run = &run_own;
    o->destroy = &drop_own;
    o->home = home;
    o->x = x;
    o->fn = fn;
    schedule(o, delay_ms);
    return 0;
}
