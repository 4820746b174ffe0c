// Classes, objects, outlets, documents and the signal side of the host on
// Pure Data. The class tables and the matching of atoms against argument
// codes are the runtime's own (runtime/class_table.cpp, runtime/dispatch.cpp),
// so a message is taken or refused here exactly as cuehost takes or refuses
// it; what this file adds is the Pure Data object that stands for each host
// object.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <vector>

#include "pd/host_names.h"
#include "host/audio.h"
#include "host/host.h"
#include "pd/bridge.h"
#include "pd/host_objects.h"
#include "pd/host_queues.h"
#include "runtime/class_table.h"
#include "runtime/core/offline_wait.h"
#include "runtime/dispatch.h"
#include "runtime/runtime.h"

namespace cdx {
namespace {

constexpr int32_t live_mark = 0x6C697665;  // "live"

struct host_outlet {
    void *pd = nullptr;  // Pure Data's outlet, once made
};

// What the adapter keeps of one host object. [Pure Data's thread], except
// the underrun count ([audio thread] adds, Pure Data's thread reads).
struct object_state {
    void *wrapper = nullptr;
    std::vector<host_outlet *> outlets;
    int signal_outlets = 0;
    bool outlets_made = false;
    std::atomic<int64_t> underruns{0};
    bool gave_up_reported = false;
};

std::unordered_map<const void *, object_state *> &objects() {
    static auto *m = new std::unordered_map<const void *, object_state *>;
    return *m;
}

object_state *state_of(const void *x) {
    auto it = objects().find(x);
    return it == objects().end() ? nullptr : it->second;
}

// The creation in progress: its Pure Data object and the records newobject
// made, so that a creation routine that gives up loses nothing.
struct creation {
    void *wrapper = nullptr;
    std::vector<void *> made;
};
std::vector<creation> g_creations;

int32_t g_next_id = 1;

void *g_current = nullptr;  // the host object being served

struct serving {
    void *saved;
    explicit serving(void *x) : saved(g_current) { g_current = x; }
    ~serving() { g_current = saved; }
};

host_atom to_atom(const value &v) {
    host_atom a{};
    switch (v.kind) {
    case value::long_value:
        a.a_type = ATOM_LONG;
        a.a_w.w_long = v.l;
        break;
    case value::float_value:
        a.a_type = ATOM_FLOAT;
        a.a_w.w_float = v.f;
        break;
    case value::symbol_value:
        a.a_type = ATOM_SYMBOL;
        a.a_w.w_sym = gensym(v.s);
        break;
    }
    return a;
}

std::vector<host_atom> to_atoms(const std::vector<value> &args) {
    std::vector<host_atom> out;
    out.reserve(args.size());
    for (const value &v : args) out.push_back(to_atom(v));
    return out;
}

// An object atom has no form in Pure Data; it goes out as the symbol
// "pointer", so that a count of atoms still matches.
value to_value(const host_atom &a) {
    value v;
    switch (a.a_type) {
    case ATOM_LONG:
        v.kind = value::long_value;
        v.l = a.a_w.w_long;
        break;
    case ATOM_FLOAT:
        v.kind = value::float_value;
        v.f = a.a_w.w_float;
        break;
    case ATOM_SYMBOL:
        v.kind = value::symbol_value;
        v.s = a.a_w.w_sym != nullptr ? a.a_w.w_sym->s_name : "";
        break;
    default:
        v.kind = value::symbol_value;
        v.s = "pointer";
        break;
    }
    return v;
}

void free_record(void *x) {
    auto *h = static_cast<host_object *>(x);
    h->o_magic = 0;
    std::free(x);
}

}  // namespace

void *current_host() { return g_current; }

void *current_wrapper() {
    if (g_current != nullptr)
        if (object_state *st = state_of(g_current)) return st->wrapper;
    if (!g_creations.empty()) return g_creations.back().wrapper;
    return nullptr;
}

void run_serving(void *x, void (*fn)(void *), void *arg) {
    serving s(x);
    fn(arg);
}

namespace {
// The handles of the live objects, for the core's owner checks from any
// thread; written on Pure Data's thread with the object table.
std::mutex g_handles_lock;
std::unordered_map<const void *, int> *g_handles = new std::unordered_map<const void *, int>;
}  // namespace

// [any thread]
int owner_handle(const void *owner) {
    std::lock_guard<std::mutex> guard(g_handles_lock);
    auto it = g_handles->find(owner);
    return it == g_handles->end() ? -1 : it->second;
}

bool owner_alive(const void *owner, int handle) { return owner_handle(owner) == handle; }

namespace {
// False without memory for the entry.
bool note_live(const void *x, int handle) {
    std::lock_guard<std::mutex> guard(g_handles_lock);
    try {
        g_handles->emplace(x, handle);
    } catch (...) {
        return false;
    }
    return true;
}
void note_gone(const void *x) {
    std::lock_guard<std::mutex> guard(g_handles_lock);
    g_handles->erase(x);
}
}  // namespace

// ---------------------------------------------------------------- bridge: classes

void *load_class(const char *name, int (*entry)()) {
    start_services();
    // addperform (the runtime's class table) gives the class being loaded
    // its block routine.
    bool no_memory = false;
    host_class *c = rt::detail::load_class(name, [&] { entry(); }, &no_memory);
    if (c == nullptr && no_memory) error("%s: out of memory while the class was registered", name);
    else if (c == nullptr) error("%s: the plug-in registered no class", name);
    return c;
}

bool class_has_perform(void *cls) { return static_cast<host_class *>(cls)->perform != nullptr; }

std::vector<std::string> class_messages(void *cls) {
    std::vector<std::string> names;
    for (const auto &row : static_cast<host_class *>(cls)->rows)
        if (row.sig.kind != rt::detail::signature::private_method) names.emplace_back(row.name->s_name);
    return names;
}

// ---------------------------------------------------------------- bridge: objects

void *create_object(void *cls, void *wrapper, const std::vector<value> &args) {
    auto *c = static_cast<host_class *>(cls);
    std::vector<host_atom> atoms = to_atoms(args);
    rt::detail::arg_value values[rt::detail::max_typed];
    std::string err;
    if (!rt::detail::match_arguments(c->create_sig, static_cast<int>(atoms.size()), atoms.data(), values, &err)) {
        error("%s: bad creation arguments (%s)", c->name->s_name, err.c_str());
        return nullptr;
    }
    g_creations.push_back({wrapper, {}});
    bool no_memory = false;
    void *x = rt::detail::call_create(c->create, c->create_sig, c->name, static_cast<int>(atoms.size()),
                                      atoms.data(), values, &no_memory);
    if (x == nullptr && no_memory) error("%s: out of memory, the object was not made", c->name->s_name);
    creation done = std::move(g_creations.back());
    g_creations.pop_back();
    for (void *made : done.made) {
        if (made == x) continue;
        // Made but not handed back: no one holds it.
        if (object_state *st = state_of(made)) {
            for (host_outlet *o : st->outlets) delete o;
            delete st;
        }
        note_gone(made);
        objects().erase(made);
        free_record(made);
    }
    if (x == nullptr) return nullptr;
    object_state *st = state_of(x);
    if (st == nullptr) {
        error("%s: the creation routine returned no object of this host", c->name->s_name);
        return nullptr;
    }
    // Signal outlets stand left of every message outlet, whatever order the
    // creation routine asked for them in.
    for (int i = 0; i < st->signal_outlets; ++i) make_outlet(wrapper, true);
    for (host_outlet *o : st->outlets) o->pd = make_outlet(wrapper, false);
    st->outlets_made = true;
    return x;
}

void destroy_object(void *x) {
    object_state *st = state_of(x);
    if (st == nullptr) return;
    auto *h = static_cast<host_object *>(x);
    if (h->o_class->destroy != nullptr) {
        serving s(x);
        reinterpret_cast<void (*)(void *)>(h->o_class->destroy)(x);
    }
    note_gone(x);
    drop_work_for(x);
    for (host_outlet *o : st->outlets) delete o;
    objects().erase(x);
    delete st;
    free_record(x);
}

void deliver(void *x, const char *selector, const std::vector<value> &args) {
    auto *h = static_cast<host_object *>(x);
    if (state_of(x) == nullptr) return;
    host_class *c = h->o_class;
    host_symbol *sel = gensym(selector);
    const rt::detail::message_row *row = c->find(sel);
    if (row == nullptr || row->sig.kind == rt::detail::signature::private_method) {
        error("%s: no method for %s", c->name->s_name, selector);
        return;
    }
    std::vector<host_atom> atoms = to_atoms(args);
    rt::detail::arg_value values[rt::detail::max_typed];
    std::string err;
    if (!rt::detail::match_arguments(row->sig, static_cast<int>(atoms.size()), atoms.data(), values, &err)) {
        error("%s: %s: bad arguments (%s)", c->name->s_name, selector, err.c_str());
        return;
    }
    serving s(x);
    rt::detail::call_message(row->fn, row->sig, x, sel, static_cast<int>(atoms.size()), atoms.data(), values);
}

bool save_object(void *x, std::vector<std::vector<value>> &lines) {
    method fn = zgetfn(x, gensym("save"));
    if (fn == nullptr) return false;
    // The runtime's document buffer; a save that lost a line for want of
    // memory writes nothing, as cuehost's does.
    std::unique_ptr<host_binbuf, void (*)(host_binbuf *)> b(rt::binbuf_new(), rt::binbuf_free);
    if (!b) return false;
    {
        serving s(x);
        reinterpret_cast<void (*)(void *, host_binbuf *)>(fn)(x, b.get());
    }
    if (!rt::binbuf_complete(b.get())) return false;
    lines.clear();
    for (const auto &line : rt::binbuf_document(b.get()).lines) {
        std::vector<value> out;
        for (const host_atom &a : line) out.push_back(to_value(a));
        lines.push_back(std::move(out));
    }
    return true;
}

bool name_bound_to(void *x, const char *name) { return gensym(name)->s_thing == x; }

// ---------------------------------------------------------------- bridge: signals

int signal_outlet_count(void *x) {
    object_state *st = state_of(x);
    return st == nullptr ? 0 : st->signal_outlets;
}

// [audio thread] In real time a block is called once and filled with
// whatever came in. In batch mode a block routine that waits is called
// again each time the queues have made progress (reads in, calls due run),
// by the host core's rule (runtime/core/offline_wait.h), cuehost's too.
//
// Waiting here runs the scheduler thread's calls and the read completions
// in the middle of a DSP tick: no plug-in routine is running then (the
// block routine has returned), and a block routine checks at its start what
// it reads, so what they change or give back is seen at the next call.
// Deferred calls wait for the end of the tick.
void perform(void *x, float **outs, int n_outs, int frames) {
    auto *h = static_cast<host_object *>(x);
    const perform_routine fn = h->o_class->perform;
    if (fn == nullptr) return;
    int32_t r = fn(x, outs, n_outs, frames);
    if (r != PERFORM_WAIT) return;
    if (offline()) {
        rt::core::offline_wait rule;
        while (r == PERFORM_WAIT) {
            const int ran = wait_for_progress(rule.deadline());
            const auto verdict = ran < 0 ? rt::core::offline_wait::too_long : rule.after_round(ran == 0);
            if (verdict == rt::core::offline_wait::too_long)
                error("%s: a block waited %lld seconds for its reads; it is played as in real time",
                      h->o_class->name->s_name, static_cast<long long>(rt::core::offline_wait::longest.count()));
            if (verdict != rt::core::offline_wait::again) break;
            r = fn(x, outs, n_outs, frames);
        }
        if (r != PERFORM_WAIT) return;
    }
    // A routine that waits in real time, or whose data never comes, is
    // called as in real time: offline reads 0 for this call.
    g_block_real_time.store(true, std::memory_order_release);
    r = fn(x, outs, n_outs, frames);
    g_block_real_time.store(false, std::memory_order_release);
    if (r != PERFORM_DONE) {
        for (int i = 0; i < n_outs; ++i) std::memset(outs[i], 0, sizeof(float) * static_cast<size_t>(frames));
        signal_underrun(x, frames);
    }
}

}  // namespace cdx

// ---------------------------------------------------------------- host calls

extern "C" void *newobject(host_class *c) {
    if (c == nullptr) return nullptr;
    void *x = std::calloc(1, static_cast<size_t>(c->size));
    if (x == nullptr) return nullptr;
    auto *h = static_cast<host_object *>(x);
    h->o_class = c;
    h->o_id = cdx::g_next_id++;
    h->o_magic = cdx::live_mark;
    auto *st = new (std::nothrow) cdx::object_state;
    if (st == nullptr) {
        std::free(x);
        return nullptr;
    }
    if (!cdx::note_live(x, h->o_id)) {
        delete st;
        std::free(x);
        return nullptr;
    }
    if (!cdx::g_creations.empty()) {
        st->wrapper = cdx::g_creations.back().wrapper;
        cdx::g_creations.back().made.push_back(x);
    }
    cdx::objects()[x] = st;
    return x;
}

extern "C" void *outlet_new(void *x, const char *) {
    cdx::object_state *st = cdx::state_of(x);
    if (st == nullptr || st->wrapper == nullptr) {
        error("outlet_new: no object of this host");
        return nullptr;
    }
    auto *o = new (std::nothrow) cdx::host_outlet;
    if (o == nullptr) return nullptr;
    st->outlets.push_back(o);
    if (st->outlets_made) o->pd = cdx::make_outlet(st->wrapper, false);
    return o;
}

extern "C" void *outlet_anything(void *outlet, host_symbol *s, int16_t argc, host_atom *argv) {
    auto *o = static_cast<cdx::host_outlet *>(outlet);
    if (o == nullptr || o->pd == nullptr || s == nullptr) {
        error("outlet_anything: no outlet");
        return nullptr;
    }
    std::vector<cdx::value> atoms;
    for (int i = 0; i < argc && argv != nullptr; ++i) atoms.push_back(cdx::to_value(argv[i]));
    cdx::outlet_send(o->pd, s->s_name, atoms);
    return o;
}


// ---------------------------------------------------------------- signal calls

extern "C" int16_t signal_outlets_new(void *x, int32_t count) {
    cdx::object_state *st = cdx::state_of(x);
    if (st == nullptr || count < 1 || count > cdx::most_signal_outlets || st->signal_outlets != 0 ||
        st->outlets_made)
        return -50;
    st->signal_outlets = count;
    return 0;
}

// [any thread]
extern "C" double sys_getsr(void) { return cdx::sample_rate(); }
// [any thread]
extern "C" int32_t sys_getblksize(void) { return cdx::block_size(); }

// [audio thread]
extern "C" void signal_underrun(void *x, int32_t frames) {
    if (frames <= 0) return;
    if (cdx::object_state *st = cdx::state_of(x)) st->underruns.fetch_add(frames, std::memory_order_relaxed);
}
