// Inside the runtime: the registered classes and their message tables.
//
// A class is registered once (by a plug-in's main through setup/addmess, or in
// process with rt::register_class) and never changes afterwards, so the rows
// may be read from any thread once registration has returned.
#pragma once

#include <string>
#include <vector>

#include "host/audio.h"
#include "host/host.h"

namespace rt::detail {

// How a routine is called, read from its argument codes once at registration.
struct signature {
    enum kind_t { typed, list, private_method } kind = typed;
    // The codes of the typed arguments, in order: ARG_LONG, ARG_SYMBOL,
    // ARG_OPT_LONG or ARG_OPT_SYMBOL; at most max_typed of them.
    std::vector<int> codes;
};

inline constexpr int max_typed = 4;

// Reads codes (ending with ARG_END) into a signature. False, with *err set,
// for codes this host cannot call by: an unknown code, more than max_typed
// typed codes, or a list code that does not stand alone.
bool read_signature(const std::vector<int> &codes, signature &out, std::string *err);

struct message_row {
    host_symbol *name;
    method fn;
    signature sig;
};

}  // namespace rt::detail

struct host_class {
    host_symbol *name = nullptr;
    method create = nullptr;
    method destroy = nullptr;
    int32_t size = 0;
    rt::detail::signature create_sig;
    std::vector<rt::detail::message_row> rows;  // in registration order
    perform_routine perform = nullptr;          // a signal class's block routine (addperform)
    event_routine event = nullptr;              // where its block routine's events go (addevent)

    // [any thread] (rows are fixed once the class is registered)
    const rt::detail::message_row *find(const host_symbol *s) const {
        for (const auto &r : rows)
            if (r.name == s) return &r;
        return nullptr;
    }
};

#include <functional>

namespace rt::detail {

// Runs init (a plug-in's main, or a test's stand-in) as the loading of the
// class `name`: setup inside it registers that class. Returns the class, or
// null when init registered none. Classes live as long as the process.
// When a host service ran out of memory during init, the class is not kept
// and null is given, with *no_memory set (when not null).
host_class *load_class(const std::string &name, const std::function<void()> &init, bool *no_memory);

// The class registered under the name, or null.
host_class *known_class(const std::string &name);

}  // namespace rt::detail
