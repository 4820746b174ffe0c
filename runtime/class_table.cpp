// Classes: setup, addmess and the lookup of routines by name.
#include "runtime/class_table.h"

#include <cstdarg>
#include <map>
#include <memory>

#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

namespace rt::detail {
namespace {

// Classes are never freed: objects, plug-ins and symbols hold on to them.
std::map<std::string, std::unique_ptr<host_class>> &classes() {
    static std::map<std::string, std::unique_ptr<host_class>> table;
    return table;
}

// The class being loaded: set around a plug-in's main.
struct loading_state {
    const std::string *name = nullptr;
    host_class *made = nullptr;
};
loading_state g_loading;

// Codes run until ARG_END; a list longer than this is taken as a missing end.
constexpr int max_codes = 16;

// Does nothing and gives 0: what getfn hands out for a missing routine, so
// that a caller who does not test the result calls something harmless.
intptr_t missing_routine() { return 0; }

}  // namespace

bool read_signature(const std::vector<int> &codes, signature &out, std::string *err) {
    out = signature{};
    for (size_t i = 0; i < codes.size(); ++i) {
        switch (codes[i]) {
        case ARG_PRIVATE:
            // A private routine is called by code with C arguments that the
            // remaining codes only describe; the host never builds the call.
            out.kind = signature::private_method;
            out.codes.clear();
            return true;
        case ARG_LIST:
            if (codes.size() != 1) {
                *err = "a list code must stand alone";
                return false;
            }
            out.kind = signature::list;
            return true;
        case ARG_LONG:
        case ARG_SYMBOL:
        case ARG_OPT_LONG:
        case ARG_OPT_SYMBOL:
            if (static_cast<int>(out.codes.size()) == max_typed) {
                *err = "more than " + std::to_string(max_typed) + " typed arguments";
                return false;
            }
            out.codes.push_back(codes[i]);
            break;
        default:
            *err = "unknown argument code " + std::to_string(codes[i]);
            return false;
        }
    }
    return true;
}

namespace {

// The codes of a setup or addmess call, up to ARG_END, read as a signature.
// False, with *err set, for a list without its end or codes that make no
// signature.
bool read_codes(int code, va_list ap, signature &sig, std::string *err) {
    std::vector<int> codes;
    while (code != ARG_END) {
        if (static_cast<int>(codes.size()) == max_codes) {
            *err = "more than " + std::to_string(max_codes) + " argument codes (missing end?)";
            return false;
        }
        codes.push_back(code);
        code = va_arg(ap, int);
    }
    return read_signature(codes, sig, err);
}

}  // namespace

host_class *load_class(const std::string &name, const std::function<void()> &init, bool *no_memory) {
    if (no_memory) *no_memory = false;
    if (host_class *c = known_class(name)) return c;
    loading_state saved = g_loading;
    g_loading = {&name, nullptr};
    const int64_t failures = memory_failure_count();
    init();
    host_class *made = g_loading.made;
    g_loading = saved;
    // A class registered while a host service had no memory for a part of
    // it (a method, a symbol of its own) is not used: it is taken out of the
    // table whole, and the next use loads it again.
    if (memory_failure_count() != failures) {
        if (no_memory) *no_memory = true;
        if (made) {
            auto it = classes().find(name);
            // No object of it was ever made, and the plug-in's main, run
            // again on the next use, replaces the address it kept.
            if (it != classes().end() && it->second.get() == made) classes().erase(it);
        }
        return nullptr;
    }
    return made;
}

host_class *known_class(const std::string &name) {
    auto it = classes().find(name);
    return it == classes().end() ? nullptr : it->second.get();
}

}  // namespace rt::detail

using namespace rt::detail;

extern "C" void setup(host_class **slot, method create, method destroy, int32_t size,
                      method /*menu: this host has no menus*/, int code, ...) {
    if (!g_loading.name) {
        error("setup: no class is being loaded");
        return;
    }
    if (g_loading.made) {
        error("setup: %s: the class is already registered", g_loading.name->c_str());
        return;
    }
    signature sig;
    std::string err;
    va_list ap;
    va_start(ap, code);
    bool read = false;
    try {
        read = read_codes(code, ap, sig, &err);
    } catch (...) {
        va_end(ap);
        note_memory_failure("a class");
        return;
    }
    va_end(ap);
    if (!create || !read || sig.kind == signature::private_method) {
        if (!create) err = "no creation routine";
        else if (read) err = "a creation routine cannot be private";
        error("setup: %s: %s", g_loading.name->c_str(), err.c_str());
        return;
    }
    try {
        auto c = std::make_unique<host_class>();
        c->name = gensym(g_loading.name->c_str());
        c->create = create;
        c->destroy = destroy;
        // The record must at least hold the header the host fills in.
        c->size = size < static_cast<int32_t>(sizeof(host_object)) ? static_cast<int32_t>(sizeof(host_object)) : size;
        c->create_sig = std::move(sig);
        host_class *p = c.get();
        classes().emplace(*g_loading.name, std::move(c));
        g_loading.made = p;
        if (slot) *slot = p;
    } catch (...) {
        note_memory_failure("a class");
    }
}

extern "C" void addmess(method fn, const char *name, int code, ...) {
    host_class *c = g_loading.made;
    if (!c) {
        error("addmess: %s: no class is being registered", name ? name : "(null)");
        return;
    }
    signature sig;
    std::string err;
    va_list ap;
    va_start(ap, code);
    bool read = false;
    try {
        read = read_codes(code, ap, sig, &err);
    } catch (...) {
        va_end(ap);
        note_memory_failure("a method");
        return;
    }
    va_end(ap);
    if (!fn) err = "no routine";
    else if (!name || !*name) err = "no name";
    if (!fn || !name || !*name || !read) {
        error("addmess: %s: %s: %s", c->name->s_name, name ? name : "(null)", err.c_str());
        return;
    }
    host_symbol *s = gensym(name);
    // A name registered twice keeps its place in the table and takes the
    // newer routine: lookups by name can only ever reach one of them.
    for (auto &r : c->rows) {
        if (r.name == s) {
            r.fn = fn;
            r.sig = std::move(sig);
            return;
        }
    }
    try {
        c->rows.push_back({s, fn, std::move(sig)});
    } catch (...) {
        note_memory_failure("a method");
    }
}

// A class gets its block routine once its setup has run; set twice, the
// later one counts, as for addmess.
extern "C" void addperform(perform_routine fn) {
    host_class *c = g_loading.made;
    if (!c) {
        error("addperform: no class is being registered");
        return;
    }
    if (!fn) {
        error("addperform: %s: no routine", c->name->s_name);
        return;
    }
    c->perform = fn;
}

// The routine that receives the class's events; set twice, the later one
// counts.
extern "C" void addevent(event_routine fn) {
    host_class *c = g_loading.made;
    if (!c) {
        error("addevent: no class is being registered");
        return;
    }
    if (!fn) {
        error("addevent: %s: no routine", c->name->s_name);
        return;
    }
    c->event = fn;
}

// [any thread]
extern "C" host_symbol *object_class_name(const void *x) {
    return static_cast<const host_object *>(x)->o_class->name;
}

// [any thread] (class tables are fixed once registered)
extern "C" method zgetfn(void *x, host_symbol *s) {
    if (!x || !s) return nullptr;
    const message_row *r = static_cast<host_object *>(x)->o_class->find(s);
    return r ? r->fn : nullptr;
}

// [any thread]
extern "C" method getfn(void *x, host_symbol *s) {
    if (method fn = zgetfn(x, s)) return fn;
    error("%s: getfn: no method for %s", x ? object_class_name(x)->s_name : "(null object)",
          s ? s->s_name : "(null)");
    return reinterpret_cast<method>(&missing_routine);
}

namespace rt {

host_class *register_class(const std::string &name, const std::function<void()> &init) {
    return load_class(name, init, nullptr);
}

host_symbol *class_name(const host_class *c) { return c ? c->name : nullptr; }

}  // namespace rt
