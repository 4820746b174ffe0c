// Symbols: one record per text, made on first use and never freed, so that
// a pointer comparison is a name comparison for the life of the process.
// One table for every external, since they share this library: a player
// finds a list made by the other binary through it.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pd/host_names.h"
#include "host/host.h"

namespace {

struct symbol_table {
    std::mutex lock;
    // A deque never moves its elements, so the texts and records stay put
    // while the table grows; the map's keys view the stored texts.
    std::deque<std::string> texts;
    std::deque<host_symbol> symbols;
    std::unordered_map<std::string_view, host_symbol *> by_text;
};

// [any thread]
symbol_table &table() {
    static symbol_table *t = new symbol_table;  // outlives every static user
    return *t;
}

}  // namespace

// [any thread]
extern "C" host_symbol *gensym(const char *text) {
    if (text == nullptr) text = "";
    symbol_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.by_text.find(std::string_view(text));
    if (it != t.by_text.end()) return it->second;
    const std::string &stored = t.texts.emplace_back(text);
    host_symbol &s = t.symbols.emplace_back(host_symbol{stored.c_str(), nullptr});
    t.by_text.emplace(std::string_view(stored), &s);
    return &s;
}
