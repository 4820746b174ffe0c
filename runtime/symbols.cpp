// Symbols: one record per text, made on first use and never freed, so that a
// pointer comparison is a name comparison for the life of the process.
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/host.h"
#include "runtime/memory_failures.h"

namespace {

struct symbol_table {
    std::mutex lock;
    // A deque never moves its elements, so the texts and records stay put
    // while the table grows; the map's keys view the stored texts.
    std::deque<std::string> texts;
    std::deque<host_symbol> symbols;
    std::unordered_map<std::string_view, host_symbol *> by_text;
};

// The empty symbol needs no memory: it is what gensym gives when a new
// symbol cannot be made. A caller then holds "no name" (the plug-in's
// unnamed list, a file name that is found nowhere) instead of a null it
// cannot test for, and the failure is counted so that whoever asked for the
// work (a save, a class being loaded) can refuse it as a whole.
host_symbol g_empty{"", nullptr};

// [any thread]
symbol_table *table() {
    static symbol_table *t = new (std::nothrow) symbol_table;  // outlives every static user
    return t;
}

}  // namespace

// [any thread]
extern "C" host_symbol *gensym(const char *text) {
    if (!text || !*text) return &g_empty;
    symbol_table *t = table();
    if (t == nullptr) {
        rt::detail::note_memory_failure("a symbol");
        return &g_empty;
    }
    std::lock_guard<std::mutex> guard(t->lock);
    const std::string_view key(text);
    auto it = t->by_text.find(key);
    if (it != t->by_text.end()) return it->second;
    // Each step that can fail is undone, so that the table never holds a
    // text without its record, or a record the map does not reach.
    try {
        const std::string &stored = t->texts.emplace_back(text);
        try {
            host_symbol &s = t->symbols.emplace_back(host_symbol{stored.c_str(), nullptr});
            try {
                t->by_text.emplace(std::string_view(stored), &s);
                return &s;
            } catch (...) {
                t->symbols.pop_back();
                throw;
            }
        } catch (...) {
            t->texts.pop_back();
            throw;
        }
    } catch (...) {
    }
    rt::detail::note_memory_failure("a symbol");
    return &g_empty;
}
