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
#include "runtime/objects.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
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
#include "runtime/queues.h"
#include "runtime/runtime.h"

namespace rt::detail {
namespace {

constexpr int32_t live_mark = 0x6C697665;  // "live"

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
    // The records of the objects freed last, kept (oldest first) before they
    // go back to the C library, so that their addresses cannot come back as
    // another object's meanwhile: a call deferred to one of them afterwards
    // is known for a call to a freed object, and dropped.
    std::deque<kept_record> freed;
    std::unordered_set<const void *> freed_set;
};

// How many freed records are kept: enough to cover any call that a read or a
// scheduled routine still has under way for an object when it is freed.
constexpr size_t kept_records = 1024;

// [any thread]
registry_state &reg() {
    static registry_state *r = new registry_state;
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
        reg().freed.push_back({x, size});
        reg().freed_set.insert(x);
        if (reg().freed.size() > kept_records) {
            oldest = reg().freed.front();
            reg().freed.pop_front();
            reg().freed_set.erase(oldest.x);
        }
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

void free_all_objects() {
    std::vector<void *> live = rt::live_objects();
    for (auto it = live.rbegin(); it != live.rend(); ++it)
        if (rt::is_live(*it)) rt::free_object(*it);
}

void reset_handles() {
    std::deque<kept_record> records;
    {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        reg().next_handle = 1;
        records.swap(reg().freed);
        reg().freed_set.clear();
    }
    for (const kept_record &k : records) give_back_kept(k);
}

// [any thread]
int queue_owner(const void *x) {
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    auto it = reg().handle_by_object.find(x);
    if (it != reg().handle_by_object.end()) return it->second;
    return reg().freed_set.count(x) != 0 ? -1 : 0;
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
    if (!g_creations.empty()) g_creations.back().push_back(h);
    return h;
}

extern "C" void *outlet_new(void *x, const char * /*type: every outlet takes any message*/) {
    if (!x) {
        error("outlet_new: no object");
        return nullptr;
    }
    auto *o = new outlet_record{x};
    std::lock_guard<rt::checked_mutex> guard(reg().lock);
    reg().outlets[x].push_back(o);
    return o;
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
    std::vector<host_atom> atoms;
    if (argc > 0 && argv) atoms.assign(argv, argv + argc);
    if (!started() || rt::on_main_thread()) {
        deliver_outlet(owner, s, atoms);
    } else {
        post_main(owner, [owner, s, atoms = std::move(atoms)] { deliver_outlet(owner, s, atoms); });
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
    std::string err;
    if (!match_arguments(c->create_sig, argc, argv, values, &err)) {
        error("%s: bad creation arguments (%s)", c->name->s_name, err.c_str());
        return nullptr;
    }
    g_creations.emplace_back();
    void *x = call_create(c->create, c->create_sig, c->name, argc, argv, values);
    std::vector<void *> made = std::move(g_creations.back());
    g_creations.pop_back();
    bool ours = false;
    for (void *m : made) ours = ours || m == x;
    if (!x || !ours) {
        // A creation routine that gives up leaves its record to the host; it
        // was never an object, so its destruction routine is not called.
        if (x) error("%s: the creation routine returned a record newobject did not make", c->name->s_name);
        for (void *m : made) free_record(m);
        return nullptr;
    }
    int handle = 0;
    {
        std::lock_guard<rt::checked_mutex> guard(reg().lock);
        handle = reg().next_handle++;
        static_cast<host_object *>(x)->o_id = handle;
        reg().handle_by_object[x] = handle;
        reg().object_by_handle[handle] = x;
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
    std::string err;
    if (!match_arguments(row->sig, argc, argv, values, &err)) {
        error("%s: %s: bad arguments (%s)", c->name->s_name, selector->s_name, err.c_str());
        return false;
    }
    call_message(row->fn, row->sig, x, selector, argc, argv, values);
    return true;
}

void set_outlet_listener(outlet_listener listener) { g_listener = std::move(listener); }

}  // namespace rt
