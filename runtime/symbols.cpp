// Symbols: one record per text, made on first use and never freed, so that a
// pointer comparison is a name comparison for the life of the process.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "host/host.h"
#include "runtime/audio/checked_mutex.h"
#include "runtime/memory_failures.h"

namespace {

// Each symbol is one block that never moves: the record, then its text. The
// map's keys view the stored texts.
struct symbol_table {
    rt::checked_mutex lock;
    std::unordered_map<std::string_view, host_symbol *> by_text;
};

// The empty symbol needs no memory: it is what gensym gives when a new
// symbol cannot be made. A caller then holds "no name" (the plug-in's
// unnamed list, a file name that is found nowhere) instead of a null it
// cannot test for, and the failure is counted so that whoever asked for the
// work (a save, a class being loaded) can refuse it as a whole.
host_symbol g_empty{"", nullptr};

// In storage of its own, made without the heap and never destroyed: it
// outlives every static user, and its making cannot fail. [any thread]
symbol_table &table() {
    alignas(symbol_table) static unsigned char storage[sizeof(symbol_table)];
    static symbol_table *t = new (storage) symbol_table;
    return *t;
}

}  // namespace

// [any thread]
extern "C" host_symbol *gensym(const char *text) {
    if (!text || !*text) return &g_empty;
    symbol_table &t = table();
    const std::string_view key(text);
    // Told of once the lock is let go: the console may want symbols too.
    try {
        std::lock_guard<rt::checked_mutex> guard(t.lock);
        auto it = t.by_text.find(key);
        if (it != t.by_text.end()) return it->second;
        void *block = std::malloc(sizeof(host_symbol) + key.size() + 1);
        if (block != nullptr) {
            char *stored = static_cast<char *>(block) + sizeof(host_symbol);
            std::memcpy(stored, key.data(), key.size() + 1);
            auto *symbol = new (block) host_symbol{stored, nullptr};
            try {
                t.by_text.emplace(std::string_view(stored, key.size()), symbol);
                return symbol;
            } catch (...) {
                std::free(block);
            }
        }
    } catch (...) {
    }
    rt::detail::note_memory_failure("a symbol");
    return &g_empty;
}
