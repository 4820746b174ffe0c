// Objects: records, handles, creation and destruction, message delivery, and
// outlets.
//
// Console texts of delivery (each an error line, and nothing is changed):
//   "CLASS: no method for SELECTOR"                    unknown or private selector
//   "CLASS: SELECTOR: bad arguments (expected a long)" missing required long, or wrong kind
//   "CLASS: SELECTOR: bad arguments (expected a symbol)"
//   "CLASS: SELECTOR: bad arguments (expected at most N)" / "(expected no arguments)"
//   "CLASS: bad creation arguments (...)"              the same, for creation
//   "send: no live object" / "free: no live object"    a pointer that is not a live object
#include "runtime/files/file_source.h"
#include "runtime/objects.h"

#include <array>
#include <cstdlib>
#include <new>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

// A kept record is poisoned under AddressSanitizer, so that a routine that
// still reads a freed object is caught as it would be after a real free.
#if defined(__SANITIZE_ADDRESS__)
#define CUERT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUERT_ASAN 1
#endif
#endif
#ifdef CUERT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "runtime/audio/checked_mutex.h"
#include "runtime/audio/engine.h"
#include "runtime/dispatch.h"
#include "runtime/memory_failures.h"
#include "runtime/queues.h"
#include "runtime/runtime.h"

namespace rt::detail {
namespace {

constexpr int32_t live_mark = 0x6C697665;  // "live"

// How many freed records are kept: enough to cover any call that a read or a
// scheduled routine still has under way for an object when it is freed.
constexpr size_t kept_records = 1024;

struct outlet_record {
    void *owner;
};

struct kept_record {
    void *x;
    size_t size;
};

void keep_poisoned(void *x, size_t size) {
#ifdef CUERT_ASAN
    __asan_poison_memory_region(x, size);
#else
    (void)x;
    (void)size;
#endif
}

void give_back_kept(const kept_record &k) {
    if (!k.x) return;
#ifdef CUERT_ASAN
    __asan_unpoison_memory_region(k.x, k.size);
#endif
    std::free(k.x);
}

struct registry_state {
    rt::checked_mutex lock;
    std::unordered_map<const void *, int> handle_by_object;
    std::map<int, void *> object_by_handle;  // in creation order
    int next_handle = 1;
    // Outlets by the object they belong to; made during creation, before the
    // object is registered, so kept apart from the handles.
    std::unordered_map<const void *, std::vector<outlet_record *>> outlets;
    // The records of the objects freed last, kept (oldest first, from
    // freed_first on, as a ring) before they go back to the C library, so
    // that their addresses cannot come back as another object's meanwhile: a
    // call deferred to one of them afterwards is known for a call to a freed
    // object, and dropped. A ring of fixed size, so that freeing an object
    // never needs memory.
    std::array<kept_record, kept_records> freed{};
    size_t freed_first = 0;
    size_t freed_count = 0;

    bool is_kept(const void *x) const {
        for (size_t i = 0; i < freed_count; ++i)
            if (freed[(freed_first + i) % kept_records].x == x) return true;
        return false;
    }
};

// In storage of its own, made on first use without the heap and never
// destroyed: it outlives every static user, and its making cannot fail.
// [any thread]
registry_state &reg() {
    alignas(registry_state) static unsigned char storage[sizeof(registry_state)];
    static registry_state *r = new (storage) registry_state;
    return *r;
}

// The records newobject made during each creation in progress, so that a
// creation routine that gives up (returns null) loses nothing.
std::vector<std::vector<void *>> g_creations;

rt::outlet_listener g_listener;

void free_record(void *x) {
    std::vector<outlet_record *> outs;
    {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        auto it = reg().outlets.find(x);
        if (it != reg().outlets.end()) {
            outs = std::move(it->second);
            reg().outlets.erase(it);
        }
    }
    for (outlet_record *o : outs) delete o;
    drop_main_items(x);
    audio_object_forget(x);
    auto *h = static_cast<host_object *>(x);
    const size_t size = static_cast<size_t>(h->o_class->size);
    h->o_magic = 0;
    keep_poisoned(x, size);
    kept_record oldest{nullptr, 0};
    {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        registry_state &r = reg();
        if (r.freed_count == kept_records) {
            oldest = r.freed[r.freed_first];
            r.freed_first = (r.freed_first + 1) % kept_records;
            --r.freed_count;
        }
        r.freed[(r.freed_first + r.freed_count) % kept_records] = {x, size};
        ++r.freed_count;
    }
    give_back_kept(oldest);
}

// Shows what an outlet sent. [main thread]
void deliver_outlet(void *owner, host_symbol *s, const std::vector<host_atom> &atoms) {
    if (g_listener) {
        g_listener(owner, s, atoms);
        return;
    }
    host_atom sel{};
    sel.a_type = ATOM_SYMBOL;
    sel.a_w.w_sym = s;
    std::string line = "@" + std::to_string(rt::handle_of(owner)) + ": " + rt::atom_text(sel);
    if (!atoms.empty()) line += " " + rt::atoms_text(atoms.data(), static_cast<int>(atoms.size()));
    rt::console_line(line);
}

}  // namespace

// Newest first, one at a time and without a copy of the table, so that the
// end of a run needs no memory to give everything back.
void free_all_objects() {
    for (;;) {
        void *x = nullptr;
        {
            std::lock_guard<rt::checked_mutex> guard(reg().lock);
            if (reg().object_by_handle.empty()) return;
            x = reg().object_by_handle.rbegin()->second;
        }
        rt::free_object(x);
    }
}

void reset_handles() {
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    registry_state &r = reg();
    r.next_handle = 1;
    for (; r.freed_count > 0; --r.freed_count) {
        give_back_kept(r.freed[r.freed_first]);
        r.freed[r.freed_first] = {nullptr, 0};
        r.freed_first = (r.freed_first + 1) % kept_records;
    }
    r.freed_first = 0;
}

// [any thread]
int queue_owner(const void *x) {
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    auto it = reg().handle_by_object.find(x);
    if (it != reg().handle_by_object.end()) return it->second;
    return reg().is_kept(x) ? -1 : 0;
}

}  // namespace rt::detail

using namespace rt::detail;

extern "C" void *newobject(host_class *c) {
    if (!c) {
        error("newobject: no class");
        return nullptr;
    }
    // Object records are the host's own memory, outside the accounted pools.
    auto *h = static_cast<host_object *>(std::calloc(1, static_cast<size_t>(c->size)));
    if (!h) return nullptr;
    h->o_class = c;
    h->o_id = 0;  // the handle is given once the creation routine succeeds
    h->o_magic = live_mark;
    if (!g_creations.empty()) {
        try {
            g_creations.back().push_back(h);
        } catch (...) {
            std::free(h);
            rt::detail::note_memory_failure("an object");
            return nullptr;
        }
    }
    return h;
}

extern "C" void *outlet_new(void *x, const char * /*type: every outlet takes any message*/) {
    if (!x) {
        error("outlet_new: no object");
        return nullptr;
    }
    auto *o = new (std::nothrow) outlet_record{x};
    if (o != nullptr) {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        try {
            reg().outlets[x].push_back(o);
            return o;
        } catch (...) {
            delete o;
        }
    }
    // The creation in progress sees the failure and is refused.
    rt::detail::note_memory_failure("an outlet");
    return nullptr;
}

// Off the main thread the message is queued, and it is dropped with the
// object's other queued work when the object is freed before the main thread
// gets to it: the outlet is gone by then. [any thread]
extern "C" void *outlet_anything(void *outlet, host_symbol *s, int16_t argc, host_atom *argv) {
    if (!outlet) {
        error("outlet_anything: no outlet");
        return nullptr;
    }
    void *owner = static_cast<outlet_record *>(outlet)->owner;
    if (!s) s = gensym("");
    // A message that cannot be copied or queued is lost, and told of.
    try {
        std::vector<host_atom> atoms;
        if (argc > 0 && argv) atoms.assign(argv, argv + argc);
        if (!started() || rt::on_main_thread()) {
            deliver_outlet(owner, s, atoms);
        } else {
            post_main(owner, [owner, s, atoms = std::move(atoms)] { deliver_outlet(owner, s, atoms); });
        }
    } catch (...) {
        rt::detail::note_memory_failure("a message of an outlet");
    }
    return nullptr;
}

namespace rt {

void *make_object(host_class *c, int argc, const host_atom *argv) {
    if (!c) {
        error("new: no class");
        return nullptr;
    }
    arg_value values[max_typed];
    try {
        std::string err;
        if (!match_arguments(c->create_sig, argc, argv, values, &err)) {
            error("%s: bad creation arguments (%s)", c->name->s_name, err.c_str());
            return nullptr;
        }
    } catch (...) {
        error("%s: out of memory, the object was not made", c->name->s_name);
        return nullptr;
    }
    bool opened = false;
    try {
        g_creations.emplace_back();
        opened = true;
        g_creations.back().reserve(4);
    } catch (...) {
        if (opened) g_creations.pop_back();
        error("%s: out of memory, the object was not made", c->name->s_name);
        return nullptr;
    }
    files::turn_scope turn;
    const int64_t failures = memory_failure_count();
    bool no_memory = false;
    void *x = call_create(c->create, c->create_sig, c->name, argc, argv, values, &no_memory);
    std::vector<void *> made = std::move(g_creations.back());
    g_creations.pop_back();
    bool ours = false;
    for (void *m : made) ours = ours || m == x;
    if (!x || !ours) {
        // A creation routine that gives up leaves its record to the host; it
        // was never an object, so its destruction routine is not called.
        if (x) error("%s: the creation routine returned a record newobject did not make", c->name->s_name);
        if (no_memory) error("%s: out of memory, the object was not made", c->name->s_name);
        for (void *m : made) free_record(m);
        return nullptr;
    }
    // An object made while a host service had no memory for it lacks what
    // that service gave nothing for (an outlet, a name): it is destroyed, and
    // nothing of it stays.
    bool registered = memory_failure_count() == failures;
    int handle = 0;
    if (registered) {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        handle = reg().next_handle;
        try {
            reg().object_by_handle.emplace(handle, x);
            try {
                reg().handle_by_object.emplace(x, handle);
                reg().next_handle++;
                static_cast<host_object *>(x)->o_id = handle;
            } catch (...) {
                reg().object_by_handle.erase(handle);
                throw;
            }
        } catch (...) {
            registered = false;
        }
    }
    if (!registered) {
        error("%s: out of memory, the object was not made", c->name->s_name);
        if (c->destroy) reinterpret_cast<void (*)(void *)>(c->destroy)(x);
        free_record(x);
        return nullptr;
    }
    adopt_main_items(x, handle);
    audio_object_made(x);
    return x;
}

void free_object(void *x) {
    if (!is_live(x)) {
        error("free: no live object");
        return;
    }
    auto *h = static_cast<host_object *>(x);
    // Out of the audio engine's list first: no block runs it once its
    // destruction routine starts.
    audio_object_leaving(x);
    // The object stays live while its destruction routine runs (it may still
    // send or look up its own methods); what it queues then is dropped below.
    if (h->o_class->destroy) reinterpret_cast<void (*)(void *)>(h->o_class->destroy)(x);
    {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        auto it = reg().handle_by_object.find(x);
        reg().object_by_handle.erase(it->second);
        reg().handle_by_object.erase(it);
    }
    free_record(x);
}

// [any thread]
bool is_live(const void *x) { return handle_of(x) != 0; }

// [any thread]
int handle_of(const void *x) {
    if (!x) return 0;
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    auto it = reg().handle_by_object.find(x);
    return it == reg().handle_by_object.end() ? 0 : it->second;
}

// [any thread]
void *object_by_handle(int handle) {
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    auto it = reg().object_by_handle.find(handle);
    return it == reg().object_by_handle.end() ? nullptr : it->second;
}

// [any thread]
std::vector<void *> live_objects() {
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    std::vector<void *> out;
    out.reserve(reg().object_by_handle.size());
    for (auto &[handle, x] : reg().object_by_handle) out.push_back(x);
    return out;
}

bool send_message(void *x, host_symbol *selector, int argc, const host_atom *argv) {
    if (!is_live(x)) {
        error("send: no live object");
        return false;
    }
    host_class *c = static_cast<host_object *>(x)->o_class;
    if (!selector) selector = gensym("");
    const message_row *row = c->find(selector);
    if (!row || row->sig.kind == signature::private_method) {
        error("%s: no method for %s", c->name->s_name, selector->s_name);
        return false;
    }
    arg_value values[max_typed];
    try {
        std::string err;
        if (!match_arguments(row->sig, argc, argv, values, &err)) {
            error("%s: %s: bad arguments (%s)", c->name->s_name, selector->s_name, err.c_str());
            return false;
        }
    } catch (...) {
        error("%s: %s: out of memory, the message was not delivered", c->name->s_name, selector->s_name);
        return false;
    }
    files::turn_scope turn;
    if (!call_message(row->fn, row->sig, x, selector, argc, argv, values)) {
        error("%s: %s: out of memory, the message was not delivered", c->name->s_name, selector->s_name);
        return false;
    }
    return true;
}

void set_outlet_listener(outlet_listener listener) { g_listener = std::move(listener); }

}  // namespace rt
