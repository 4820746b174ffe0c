// The two accounted allocator pairs.
//
// Every block handed out is entered in one table (address -> pool, size,
// number). The audio-safe pair goes through the same table: it never does
// I/O and holds the lock only for the table update, so a caller on the audio
// side waits at most for another table update. Faults are reported as
// "error: host: " console lines, which off the main thread are queued, not
// written.
#include "runtime/memory.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.h"

namespace rt::detail {
namespace {

enum pool_id { general = 0, audio = 1 };
const char *const alloc_name[] = {"getbytes", "t_getbytes"};
const char *const free_name[] = {"freebytes", "t_freebytes"};

struct block {
    pool_id pool;
    int32_t size;
    uint64_t number;     // order of allocation, for the report at stop
    bool reported;       // already reported as still out by a stop
};

// How many given-back addresses are remembered, to tell "given back twice"
// from "never given out"; an address given out again is forgotten.
constexpr size_t remembered_frees = 4096;

struct memory_state {
    std::mutex lock;
    std::unordered_map<const void *, block> blocks;
    pool_stats stats[2];
    uint64_t next_number = 0;
    int fault_countdown = 0;  // 0: no fault armed
    int64_t faults = 0;
    // Given-back addresses: address -> the number of its giving back; the
    // queue keeps them in that order, so the oldest is forgotten first. An
    // entry of the queue whose address was given out again since is stale
    // and only ages out.
    std::unordered_map<const void *, uint64_t> freed;
    std::deque<std::pair<const void *, uint64_t>> freed_order;
    uint64_t next_free = 0;
};
// [any thread]
memory_state &mem() {
    static memory_state *m = new memory_state;
    return *m;
}

// [any thread]
void report(const std::string &text) {
    {
        std::lock_guard<std::mutex> guard(mem().lock);
        ++mem().faults;
    }
    rt::console_line("error: host: " + text);
}

// [any thread]
std::string address(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// [any thread]
char *allocate(pool_id pool, int32_t size) {
    if (size <= 0) {
        report(std::string(alloc_name[pool]) + ": bad size " + std::to_string(size));
        return nullptr;
    }
    memory_state &m = mem();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (m.fault_countdown > 0 && --m.fault_countdown == 0) return nullptr;
    }
    void *p = std::calloc(1, static_cast<size_t>(size));
    if (!p) return nullptr;
    std::lock_guard<std::mutex> guard(m.lock);
    m.blocks[p] = block{pool, size, m.next_number++, false};
    m.stats[pool].blocks += 1;
    m.stats[pool].bytes += size;
    m.freed.erase(p);
    return static_cast<char *>(p);
}

// [any thread]
void give_back(pool_id pool, void *p, int32_t size) {
    const char *routine = free_name[pool];
    if (!p) {
        report(std::string(routine) + ": null block (size " + std::to_string(size) + ")");
        return;
    }
    memory_state &m = mem();
    std::string fault;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        auto it = m.blocks.find(p);
        if (it == m.blocks.end()) {
            fault = std::string(routine) + ": block " + address(p) + " (size " + std::to_string(size) + ") " +
                    (m.freed.count(p) ? "was already given back" : "was never given out");
        } else {
            const block b = it->second;
            // A block given back wrongly is still freed, once: the fault is
            // reported once and the block is not reported again at stop.
            if (b.pool != pool || b.size != size) {
                fault = std::string(routine) + ": block " + address(p) + " given back with size " +
                        std::to_string(size) + " was made by " + alloc_name[b.pool] + " with size " +
                        std::to_string(b.size);
            }
            m.blocks.erase(it);
            m.stats[b.pool].blocks -= 1;
            m.stats[b.pool].bytes -= b.size;
            if (m.freed_order.size() == remembered_frees) {
                auto [old, n] = m.freed_order.front();
                auto f = m.freed.find(old);
                if (f != m.freed.end() && f->second == n) m.freed.erase(f);
                m.freed_order.pop_front();
            }
            m.freed[p] = m.next_free;
            m.freed_order.emplace_back(p, m.next_free++);
            known = true;
        }
    }
    // Out of the table, the address cannot be handed out or given back by
    // anyone else before it is really freed.
    if (known) std::free(p);
    if (!fault.empty()) report(fault);
}

}  // namespace

void report_blocks_out() {
    constexpr size_t shown = 20;
    std::vector<std::pair<const void *, block>> out;
    {
        std::lock_guard<std::mutex> guard(mem().lock);
        for (auto &[p, b] : mem().blocks) {
            if (b.reported) continue;
            b.reported = true;
            out.emplace_back(p, b);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const auto &a, const auto &b) { return a.second.number < b.second.number; });
    int64_t bytes = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        bytes += out[i].second.size;
        if (i < shown)
            report(std::string(alloc_name[out[i].second.pool]) + ": block " + address(out[i].first) + " of size " +
                   std::to_string(out[i].second.size) + " was never given back");
    }
    if (out.size() > shown)
        report(std::to_string(out.size() - shown) + " more blocks were never given back (" +
               std::to_string(out.size()) + " blocks, " + std::to_string(bytes) + " bytes in all)");
}

}  // namespace rt::detail

using namespace rt::detail;

// [any thread]
extern "C" char *getbytes(int32_t size) { return allocate(general, size); }
// [any thread]
extern "C" void freebytes(void *p, int32_t size) { give_back(general, p, size); }
// [any thread]
extern "C" char *t_getbytes(int32_t size) { return allocate(audio, size); }
// [any thread]
extern "C" void t_freebytes(void *p, int32_t size) { give_back(audio, p, size); }

namespace rt {

// [any thread]
pool_stats general_memory() {
    std::lock_guard<std::mutex> guard(mem().lock);
    return mem().stats[general];
}

// [any thread]
pool_stats audio_memory() {
    std::lock_guard<std::mutex> guard(mem().lock);
    return mem().stats[audio];
}

void fault_alloc(int n) {
    std::lock_guard<std::mutex> guard(mem().lock);
    mem().fault_countdown = n >= 1 ? n : 0;
}

void fault_alloc_off() { fault_alloc(0); }

// [any thread]
int64_t memory_faults() {
    std::lock_guard<std::mutex> guard(mem().lock);
    return mem().faults;
}

}  // namespace rt
