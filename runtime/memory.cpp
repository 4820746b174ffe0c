// The two accounted allocator pairs, served from one pool of large areas.
//
// The host maps areas of 16 MiB, aligned to 2 MiB and marked for 2 MiB pages
// (explicit huge pages when the system has a pool of them, else transparent
// ones where it grants them, else plain 4 KiB pages). An area serves one size
// class at a time; small classes (records) share 64 KiB slabs; a block
// larger than the largest class gets an area of its own. Every block has a
// 64-byte header that holds the accounting (pair, size, number), the links
// of the list of blocks out (in the order they were given out, for the
// report at stop) and, once given back, the links of a free list or of the
// list of blocks held from the audio thread. So accounting, freeing and
// holding back never allocate: nothing can fail on the way back.
//
// An area left empty is kept for reuse (a few) or given back to the system
// whole; slabs are kept.
//
// While audio runs, a block given back is counted back at once (`mem`, the
// report at stop, a second giving back reported at once) but only put on a
// held list, with the count of audio blocks begun at that moment; it goes
// back to its free list once the audio thread has finished that block and
// the next (runtime/audio_epoch.h), or once audio is off. The audio thread
// itself never gets here: on it each allocator call only reports a fault.
//
// Whether an address is a block is found without trusting it: the area that
// holds it is found in a sorted table, and it must sit on a block boundary of
// the part of the area carved so far; only then is its header read.
//
// One lock guards the pool. It is held only for list and counter updates:
// areas are mapped and unmapped outside it, memory is zeroed outside it, and
// console lines are made outside it.
//
// Zeroing. getbytes always gives zero-filled blocks (file entries rely on
// it). t_getbytes zero-fills blocks below `zeroed_below` bytes (cue records,
// load requests) and gives larger ones (sound buffers) as they are: a buffer
// is only ever read up to the count read into it. Memory fresh from the
// system is zero already and is not touched.
#include "runtime/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/audio_epoch.h"
#include "runtime/core/file_service.h"
#include "runtime/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#define CUEDEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUEDEX_ASAN 1
#endif
#endif
#ifdef CUEDEX_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace rt::detail {
namespace {

enum pool_id : uint8_t { general = 0, audio = 1, internal = 2 };
const char *const alloc_name[] = {"getbytes", "t_getbytes", "host"};
const char *const free_name[] = {"freebytes", "t_freebytes", "host"};

// t_getbytes blocks below this size are records and come zero-filled; sound
// buffers (at least 20160 bytes) come as they are.
constexpr int32_t zeroed_below = 4096;

enum block_state : uint32_t {
    state_out = 0x6f757421,   // given out
    state_held = 0x686c6421,  // given back, held from the audio thread
    state_free = 0x66726521,  // on a free list
};

struct alignas(64) header {
    uint32_t state;
    pool_id pool;
    bool reported;      // already reported as still out by a stop
    uint16_t cls;
    int32_t size;
    uint32_t area_index;
    uint64_t number;    // order of allocation, for the report at stop
    uint64_t epoch;     // held: the blocks begun after it was given back
    header *prev;       // the list of blocks out
    header *next;       // that list, a free list or the held list
    char *block;        // the caller's bytes
};
static_assert(sizeof(header) == 64);

constexpr size_t page = 4096;
constexpr size_t huge_page = size_t{2} << 20;
// Areas of 16 MiB: the last block that fits leaves less than 0.2% of a
// sound buffer's area unused. Pages never touched are never resident.
constexpr size_t area_size = size_t{16} << 20;
// Small classes are served from slabs of 64 KiB cut from areas, so that a
// class of a few records does not hold a whole area (and its huge pages).
// Slabs are kept for reuse by any small class, never unmapped one by one.
constexpr size_t slab_size = size_t{64} << 10;
// Size classes by footprint: multiples of 64 up to 4 KiB (small, header in
// front of the block), multiples of 512 up to 1 MiB (medium). A medium
// block's header lives in a table beside its area: carving a block (on the
// main thread, under the lock) then touches none of its pages, and the
// system's zeroing of fresh pages falls to whoever writes the block first
// (the threads that read sound into it). A sound buffer wastes under 0.5%.
constexpr size_t small_limit = 4096;
constexpr size_t medium_step = 512;
constexpr size_t class_limit = size_t{1} << 20;
constexpr int class_count = 64 + static_cast<int>(class_limit / medium_step) - 7;
constexpr size_t side_entries = area_size / (8 * medium_step);  // the most medium blocks an area holds
constexpr size_t side_length = side_entries * sizeof(header);
constexpr uint16_t dedicated = 0xffff;

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct size_class {
    uint16_t cls;
    size_t footprint;
};
size_class class_of(size_t size) {
    const size_t f = round_up(sizeof(header) + std::max<size_t>(size, 16), 64);
    if (f <= small_limit) return {static_cast<uint16_t>(f / 64 - 1), f};
    const size_t k = (size + medium_step - 1) / medium_step;  // 8 and up
    if (k * medium_step <= class_limit) return {static_cast<uint16_t>(64 + k - 8), k * medium_step};
    return {dedicated, round_up(f, page)};
}

struct area {
    char *base = nullptr;
    size_t length = 0;
    size_t footprint = 0;    // of its blocks
    uint32_t capacity = 0;   // blocks it can hold
    uint32_t carved = 0;     // blocks carved so far
    uint32_t live = 0;       // blocks not on its free list
    uint16_t cls = 0;
    bool reused = false;     // carved memory may no longer be the system's zeros
    size_t populated = 0;    // fresh medium areas: pages asked for up to here
    bool open = false;       // on its class's list of areas with room
    bool in_use = false;     // the slot holds an area
    bool slab = false;       // a slab of a small class
    header *side = nullptr;  // medium: the headers of its blocks, by index
    header *free_list = nullptr;
    area *prev = nullptr, *next = nullptr;  // class list, or the empty list
};

constexpr size_t max_areas = 16384;  // areas and slabs
constexpr int max_empty_kept = 2;    // empty areas kept for reuse

struct memory_state {
    std::mutex lock;
    area areas[max_areas] = {};
    // Slots given back, and how many were ever used: the table is taken
    // from the front, so a process touches only the pages of its own.
    uint32_t free_slots[max_areas] = {};
    size_t free_slot_count = 0;
    size_t slots_used = 0;
    area *sorted[max_areas] = {};  // areas in use, by base address
    size_t area_count = 0;
    size_t mapped = 0;
    area *open[class_count] = {};
    area *empty = nullptr;    // formatted for nothing, kept for reuse
    int empty_count = 0;
    area *free_slabs = nullptr;
    char *slab_next = nullptr;  // where the next slab is cut
    size_t slab_left = 0;
    header *out_head = nullptr, *out_tail = nullptr;
    header *held_head = nullptr, *held_tail = nullptr;
    pool_stats stats[2];
    uint64_t next_number = 0;
    int fault_countdown = 0;       // 0: no fault armed
    int host_fault_countdown = 0;  // the same for host_alloc
    bool host_fault_sticky = false;
};
// All zero to begin with, so it needs no constructor to run: it lies in the
// process's zero-filled memory, whose pages the system gives only as they
// are touched (its tables are some 2 MB, of which a process uses the first
// few pages). Nothing is done at exit either, so blocks given back during
// exit still find it. [any thread]
static_assert(std::is_trivially_destructible_v<memory_state>, "nothing runs at exit");
constinit memory_state g_memory_state;
memory_state &mem() { return g_memory_state; }

std::atomic<int64_t> g_faults{0};
std::atomic<size_t> g_held{0};
std::atomic<bool> g_hugetlb_refused{false};

// ---------------------------------------------------------------- the system's memory

// [any thread], without the lock. Areas for slabs of records stay on 4 KiB
// pages: they are touched a little at a time.
char *map_memory(size_t length, bool huge = true) {
    // Explicit huge pages first: a system without a pool of them refuses at
    // once, and is not asked again.
    if (huge && length % huge_page == 0 && !g_hugetlb_refused.load(std::memory_order_relaxed)) {
        void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        if (p != MAP_FAILED) return static_cast<char *>(p);
        g_hugetlb_refused.store(true, std::memory_order_relaxed);
    }
    // Aligned to 2 MiB, so that the whole area can be backed by huge pages.
    const size_t span = length + huge_page;
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = round_up(start, huge_page);
    if (aligned > start) munmap(p, aligned - start);
    const size_t tail = start + span - (aligned + length);
    if (tail > 0) munmap(reinterpret_cast<void *>(aligned + length), tail);
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    madvise(reinterpret_cast<void *>(aligned), length, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
    return reinterpret_cast<char *>(aligned);
}

// [any thread], without the lock. Never fails as far as the caller knows: a
// whole mapping is unmapped, which the system does not refuse.
void unmap_memory(char *base, size_t length, bool root = true) {
    UNPOISON(base, length);
#ifdef CUEDEX_ASAN
    if (root) __lsan_unregister_root_region(base, length);
#else
    (void)root;
#endif
    munmap(base, length);
}

// ---------------------------------------------------------------- areas (under the lock)

area *find_area(const void *p) {
    memory_state &m = mem();
    const char *c = static_cast<const char *>(p);
    size_t lo = 0, hi = m.area_count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (m.sorted[mid]->base <= c) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return nullptr;
    area *a = m.sorted[lo - 1];
    return c < a->base + a->length ? a : nullptr;
}

// The slot for a mapping just made, or null when the table is full.
area *register_area(char *base, size_t length, bool counted = true) {
    memory_state &m = mem();
    size_t slot;
    if (m.free_slot_count > 0) slot = m.free_slots[--m.free_slot_count];
    else if (m.slots_used < max_areas) slot = m.slots_used++;
    else return nullptr;
    area *a = &m.areas[slot];
    *a = area{};
    a->base = base;
    a->length = length;
    a->in_use = true;
    size_t at = m.area_count;
    while (at > 0 && m.sorted[at - 1]->base > base) {
        m.sorted[at] = m.sorted[at - 1];
        --at;
    }
    m.sorted[at] = a;
    ++m.area_count;
    if (counted) m.mapped += length;
    return a;
}

void unregister_area(area *a) {
    memory_state &m = mem();
    size_t at = 0;
    while (m.sorted[at] != a) ++at;
    for (; at + 1 < m.area_count; ++at) m.sorted[at] = m.sorted[at + 1];
    --m.area_count;
    m.mapped -= a->length;
    a->in_use = false;
    m.free_slots[m.free_slot_count++] = static_cast<uint32_t>(a - m.areas);
}

void format_area(area *a, size_class c) {
    a->cls = c.cls;
    a->footprint = c.footprint;
    a->capacity = static_cast<uint32_t>(a->length / c.footprint);
    a->carved = 0;
    a->live = 0;
    a->free_list = nullptr;
}

void link_open(area *a) {
    area *&head = mem().open[a->cls];
    a->prev = nullptr;
    a->next = head;
    if (head) head->prev = a;
    head = a;
    a->open = true;
}

void unlink_open(area *a) {
    area *&head = mem().open[a->cls];
    if (a->prev) a->prev->next = a->next;
    else head = a->next;
    if (a->next) a->next->prev = a->prev;
    a->prev = a->next = nullptr;
    a->open = false;
}

// Populating ahead. The system zeroes a fresh page when it is first
// written; done by the thread that reads sound into it, that work is serial
// per 2 MiB page. So the pages a little ahead of the last block carved in a
// fresh area are asked for at once, each 2 MiB by a job of the file
// service, in parallel with the reads: the page after the one being carved
// once carving is half way through it, so that what is resident stays close
// to what is held. (A whole page ahead from the first block, each area of a
// process with a few players zeroed a page nobody used: 8 MiB of the 16
// that a process with one player zeroed.)
constexpr size_t populate_ahead = huge_page / 2;
struct populate_job : rt::file_service::job {
    char *base = nullptr;
    size_t length = 0;
    std::atomic<bool> queued{false};
};
constexpr int populate_jobs = 32;
populate_job g_populate[populate_jobs];
std::atomic<unsigned> g_populate_next{0};

// The pages to ask for, found under the lock and asked for after it.
struct populate_list {
    char *base[4];
    int count = 0;
};
thread_local populate_list t_populate;

area *find_area(const void *p);

// [file service]
void run_populate(rt::file_service::job *j) {
    auto *p = static_cast<populate_job *>(j);
    bool still_ours;
    {
        std::lock_guard<std::mutex> guard(mem().lock);
        still_ours = find_area(p->base) != nullptr;
    }
#ifdef MADV_POPULATE_WRITE
    // Faults the pages in without writing to them: a block already handed
    // out in them keeps what its owner wrote. An area given back since the
    // job was queued is left alone.
    if (still_ours) madvise(p->base, p->length, MADV_POPULATE_WRITE);
#else
    (void)still_ours;
#endif
    p->queued.store(false, std::memory_order_release);
}
void drop_populate(rt::file_service::job *j) {
    static_cast<populate_job *>(j)->queued.store(false, std::memory_order_release);
}

// Without the lock. A page that finds no free job is simply not asked for.
void populate_now() {
    populate_list &l = t_populate;
    for (int i = 0; i < l.count; ++i) {
        if (!rt::file_service::running()) break;
        for (int tries = 0; tries < populate_jobs; ++tries) {
            populate_job &j = g_populate[g_populate_next.fetch_add(1, std::memory_order_relaxed) % populate_jobs];
            if (j.queued.exchange(true, std::memory_order_acq_rel)) continue;
            j.base = l.base[i];
            j.length = huge_page;
            j.run = &run_populate;
            j.drop = &drop_populate;
            rt::file_service::submit(&j);
            break;
        }
    }
    l.count = 0;
}

// A block from the area (which has room); *zero tells whether it is still
// the system's zeros.
header *carve(area *a, bool *zero) {
    header *h;
    if (a->free_list) {
        h = a->free_list;
        UNPOISON(h, sizeof(header));
        a->free_list = h->next;
        *zero = false;
    } else {
        const size_t at = size_t{a->carved} * a->footprint;
        h = a->side ? &a->side[a->carved] : reinterpret_cast<header *>(a->base + at);
        UNPOISON(h, sizeof(header));
        h->block = a->base + at + (a->side ? 0 : sizeof(header));
        ++a->carved;
        *zero = !a->reused;
        if (a->side && !a->reused) {
            const size_t want = std::min(a->length, round_up(at + a->footprint + populate_ahead, huge_page));
            populate_list &l = t_populate;
            while (a->populated < want && l.count < 4) {
                l.base[l.count++] = a->base + a->populated;
                a->populated += huge_page;
            }
        }
    }
    ++a->live;
    if (a->live == a->capacity && a->cls != dedicated) unlink_open(a);
    UNPOISON(h, sizeof(header));
    h->area_index = static_cast<uint32_t>(a - mem().areas);
    return h;
}

// A block of the class from an area already mapped, or null.
header *take_block(size_class c, bool *zero) {
    memory_state &m = mem();
    if (c.cls == dedicated) return nullptr;
    if (area *a = m.open[c.cls]) return carve(a, zero);
    if (c.cls < 64) {
        area *a = m.free_slabs;
        if (a) {
            m.free_slabs = a->next;
            a->reused = true;
        } else {
            if (m.slab_left < slab_size) return nullptr;
            a = register_area(m.slab_next, slab_size, false);
            if (!a) return nullptr;
            a->slab = true;
            m.slab_next += slab_size;
            m.slab_left -= slab_size;
        }
        format_area(a, c);
        link_open(a);
        return carve(a, zero);
    }
    if (area *a = m.empty) {
        m.empty = a->next;
        --m.empty_count;
        a->reused = true;
        format_area(a, c);
        link_open(a);
        return carve(a, zero);
    }
    return nullptr;
}

// Unmappings owed once the lock is let go.
struct unmap_list {
    static constexpr int max = 16;
    char *base[max];
    size_t length[max];
    bool root[max];
    int count = 0;
    bool full() const { return count + 2 > max; }
    void add(char *b, size_t n, bool r) {
        base[count] = b;
        length[count] = n;
        root[count++] = r;
    }
    void run() {
        for (int i = 0; i < count; ++i) unmap_memory(base[i], length[i], root[i]);
        count = 0;
    }
};

// Puts a block back on its area's free list; an area left empty is kept for
// reuse or given back to the system whole.
void put_back(header *h, unmap_list &unmaps) {
    memory_state &m = mem();
    area *a = &m.areas[h->area_index];
    h->state = state_free;
    h->next = a->free_list;
    a->free_list = h;
    if (a->side) POISON(h->block, a->footprint);
    else POISON(h, a->footprint);
    const bool was_full = a->live == a->capacity;
    --a->live;
    if (a->cls == dedicated) {
        unmaps.add(a->base, a->length, true);
        unregister_area(a);
        return;
    }
    if (was_full && a->live > 0) link_open(a);
    if (a->live > 0) return;
    if (a->open) unlink_open(a);
    if (a->slab) {
        POISON(a->base, a->length);
        a->next = m.free_slabs;
        m.free_slabs = a;
        return;
    }
    if (m.empty_count < max_empty_kept) {
        // Still poisoned whole: a block of it read after its giving back is
        // caught until the area serves again.
        POISON(a->base, a->length);
        a->next = m.empty;
        m.empty = a;
        ++m.empty_count;
        return;
    }
    unmaps.add(a->base, a->length, true);
    if (a->side) unmaps.add(reinterpret_cast<char *>(a->side), side_length, false);
    a->side = nullptr;
    unregister_area(a);
}

// The header of the block at p, or null when p is not a block given out or
// given back (then *given_back says which). Under the lock.
header *block_at(const void *p, bool *given_back) {
    *given_back = false;
    area *a = find_area(p);
    if (!a) return nullptr;
    size_t at = static_cast<size_t>(static_cast<const char *>(p) - a->base);
    if (!a->side) {
        if (at < sizeof(header)) return nullptr;
        at -= sizeof(header);
    }
    if (at % a->footprint != 0 || at / a->footprint >= a->carved) return nullptr;
    auto *h = a->side ? &a->side[at / a->footprint] : reinterpret_cast<header *>(a->base + at);
    UNPOISON(h, sizeof(header));
    if (h->state == state_out) return h;
    *given_back = h->state == state_held || h->state == state_free;
    if (h->state == state_free) POISON(h, sizeof(header));
    return nullptr;
}

void link_out(header *h) {
    memory_state &m = mem();
    h->prev = m.out_tail;
    h->next = nullptr;
    if (m.out_tail) m.out_tail->next = h;
    else m.out_head = h;
    m.out_tail = h;
}

void unlink_out(header *h) {
    memory_state &m = mem();
    if (h->prev) h->prev->next = h->next;
    else m.out_head = h->next;
    if (h->next) h->next->prev = h->prev;
    else m.out_tail = h->prev;
}

// ---------------------------------------------------------------- faults

// The line is made without the lock; should even that fail for want of
// memory, the fault is still counted. [any thread]
void report(const char *text) noexcept {
    g_faults.fetch_add(1, std::memory_order_relaxed);
    try {
        rt::console_line(std::string("error: host: ") + text);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- blocks

// [any thread]
// Fills in the header of a block just carved, and counts it. Under the lock.
void claim(header *h, pool_id pool, size_class c, size_t size) {
    memory_state &m = mem();
    UNPOISON(h, sizeof(header));
    h->state = state_out;
    h->pool = pool;
    h->reported = false;
    h->cls = c.cls;
    h->size = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
    h->prev = h->next = nullptr;
    if (pool == internal) return;
    h->number = m.next_number++;
    link_out(h);
    m.stats[pool].blocks += 1;
    m.stats[pool].bytes += h->size;
}

// [any thread]
header *allocate_block(pool_id pool, size_t size, bool *fresh) noexcept {
    memory_state &m = mem();
    const size_class c = class_of(size);
    bool zero = false;
    header *h;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        int &countdown = pool == internal ? m.host_fault_countdown : m.fault_countdown;
        if (countdown > 0 && --countdown == 0) {
            if (pool == internal && m.host_fault_sticky) countdown = 1;
            return nullptr;
        }
        h = take_block(c, &zero);
        if (h) claim(h, pool, c, size);
    }
    if (!h) {
        // A new area, mapped without the lock.
        const size_t length = c.cls == dedicated ? c.footprint : area_size;
        const bool medium = c.cls >= 64 && c.cls != dedicated;
        char *base = map_memory(length, c.cls >= 64);
        if (!base) return nullptr;
        header *side = nullptr;
        if (medium) {
            void *t = mmap(nullptr, side_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (t == MAP_FAILED) {
                munmap(base, length);
                return nullptr;
            }
            side = static_cast<header *>(t);
        }
#ifdef CUEDEX_ASAN
        // Blocks in the pool may hold the only pointers to the C library's
        // blocks (a queued item's captured text): the leak checker must look.
        __lsan_register_root_region(base, length);
#endif
        {
            std::lock_guard<std::mutex> guard(m.lock);
            if (c.cls < 64) {
                // An area to cut slabs from; whatever another thread left of
                // the one before stays mapped, unused.
                m.slab_next = base;
                m.slab_left = length;
                m.mapped += length;
                base = nullptr;
                h = take_block(c, &zero);
                if (h) claim(h, pool, c, size);
            } else if (area *a = register_area(base, length)) {
                a->side = side;
                side = nullptr;
                format_area(a, c);
                if (c.cls == dedicated) a->capacity = 1;
                else link_open(a);
                h = carve(a, &zero);
                claim(h, pool, c, size);
            }
        }
        if (side) munmap(side, side_length);
        if (!h) {
            if (base) unmap_memory(base, length);
            return nullptr;
        }
    }
    UNPOISON(h->block, c.cls < 64 || c.cls == dedicated ? c.footprint - sizeof(header) : c.footprint);
    *fresh = zero;
    if (t_populate.count > 0) populate_now();
    return h;
}

// [any thread]
char *allocate(pool_id pool, int32_t size) noexcept {
    if (rt::on_audio_thread()) {
        rt::report_audio_fault(pool == general ? "getbytes on the audio thread" : "t_getbytes on the audio thread");
        return nullptr;
    }
    if (size <= 0) {
        char text[80];
        std::snprintf(text, sizeof text, "%s: bad size %" PRId32, alloc_name[pool], size);
        report(text);
        return nullptr;
    }
    bool fresh = false;
    header *h = allocate_block(pool, static_cast<size_t>(size), &fresh);
    if (!h) return nullptr;
    char *p = h->block;
    // Zeroed outside the lock, before anyone but the caller can know it.
    if (!fresh && (pool == general || size < zeroed_below)) std::memset(p, 0, static_cast<size_t>(size));
    return p;
}

// Blocks held from the audio thread whose time has come, back to the pool.
// Under the lock.
void reclaim_locked(unmap_list &unmaps) {
    memory_state &m = mem();
    const bool running = rt::audio_running();
    const uint64_t finished = running ? rt::audio_blocks_finished() : 0;
    // The list is in the order of giving back, whose epochs (read under the
    // lock) never decrease: the first block not due ends the walk.
    while (m.held_head && !unmaps.full()) {
        header *h = m.held_head;
        if (running && finished < h->epoch + 1) break;
        m.held_head = h->next;
        if (!m.held_head) m.held_tail = nullptr;
        g_held.fetch_sub(1, std::memory_order_relaxed);
        put_back(h, unmaps);
    }
}

// [any thread]
void give_back(pool_id pool, void *p, int32_t size) noexcept {
    const char *routine = free_name[pool];
    if (rt::on_audio_thread()) {
        // The block stays out (and is reported at stop as never given back):
        // giving it back here would take the pool's lock on the audio thread.
        rt::report_audio_fault(pool == general ? "freebytes on the audio thread" : "t_freebytes on the audio thread");
        return;
    }
    char text[200];
    if (!p) {
        std::snprintf(text, sizeof text, "%s: null block (size %" PRId32 ")", routine, size);
        report(text);
        return;
    }
    memory_state &m = mem();
    text[0] = 0;
    unmap_list unmaps;
    bool held = false;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        bool given_back = false;
        header *h = block_at(p, &given_back);
        if (!h || h->pool == internal) {
            std::snprintf(text, sizeof text, "%s: block %p (size %" PRId32 ") %s", routine, p, size,
                          given_back && (!h) ? "was already given back" : "was never given out");
        } else {
            // A block given back wrongly is still freed, once: the fault is
            // reported once and the block is not reported again at stop.
            if (h->pool != pool || h->size != size)
                std::snprintf(text, sizeof text,
                              "%s: block %p given back with size %" PRId32 " was made by %s with size %" PRId32,
                              routine, p, size, alloc_name[h->pool], h->size);
            unlink_out(h);
            m.stats[h->pool].blocks -= 1;
            m.stats[h->pool].bytes -= h->size;
            if (rt::audio_running()) {
                // Held until the audio thread has finished the block running
                // now and the one after it: it may still be reading this.
                h->state = state_held;
                h->epoch = rt::audio_blocks_begun();
                h->next = nullptr;
                if (m.held_tail) m.held_tail->next = h;
                else m.held_head = h;
                m.held_tail = h;
                g_held.fetch_add(1, std::memory_order_relaxed);
                held = true;
            } else {
                put_back(h, unmaps);
            }
        }
        // Blocks held while audio ran are let go as soon as it has stopped.
        if (!held && m.held_head && !rt::audio_running() && !unmaps.full()) reclaim_locked(unmaps);
    }
    unmaps.run();
    if (text[0]) report(text);
}

}  // namespace

void reclaim_held_blocks() {
    if (rt::on_audio_thread()) return;
    for (;;) {
        unmap_list unmaps;
        bool more;
        {
            std::lock_guard<std::mutex> guard(mem().lock);
            if (!mem().held_head) return;
            reclaim_locked(unmaps);
            more = unmaps.full();
        }
        unmaps.run();
        if (!more) return;
    }
}

size_t held_block_count() { return g_held.load(std::memory_order_relaxed); }

void *host_alloc(size_t size) noexcept {
    if (size == 0 || size > (size_t{1} << 40)) return nullptr;
    bool fresh;
    header *h = allocate_block(internal, size, &fresh);
    return h ? h->block : nullptr;
}

void host_free(void *p) noexcept {
    if (!p) return;
    unmap_list unmaps;
    {
        std::lock_guard<std::mutex> guard(mem().lock);
        bool given_back;
        if (header *h = block_at(p, &given_back); h && h->pool == internal) put_back(h, unmaps);
    }
    unmaps.run();
}

void fault_host_alloc(int n, bool every_one) {
    std::lock_guard<std::mutex> guard(mem().lock);
    mem().host_fault_countdown = n >= 1 ? n : 0;
    mem().host_fault_sticky = n >= 1 && every_one;
}

pool_areas pool_area_stats() {
    std::lock_guard<std::mutex> guard(mem().lock);
    pool_areas s;
    s.mapped_bytes = mem().mapped;
    s.areas = mem().area_count;
    s.huge_pages_asked = !g_hugetlb_refused.load(std::memory_order_relaxed);
    return s;
}

void report_blocks_out() {
    reclaim_held_blocks();
    constexpr size_t shown = 20;
    struct entry {
        const void *p;
        pool_id pool;
        int32_t size;
    };
    std::vector<entry> out;
    {
        std::lock_guard<std::mutex> guard(mem().lock);
        size_t n = 0;
        for (header *h = mem().out_head; h; h = h->next)
            if (!h->reported) ++n;
        try {
            out.reserve(n);
        } catch (...) {
        }
        for (header *h = mem().out_head; h; h = h->next) {
            if (h->reported || out.size() == out.capacity()) continue;
            h->reported = true;
            out.push_back({h->block, h->pool, h->size});
        }
    }
    int64_t bytes = 0;
    char text[200];
    for (size_t i = 0; i < out.size(); ++i) {
        bytes += out[i].size;
        if (i < shown) {
            std::snprintf(text, sizeof text, "%s: block %p of size %" PRId32 " was never given back",
                          alloc_name[out[i].pool], out[i].p, out[i].size);
            report(text);
        }
    }
    if (out.size() > shown) {
        std::snprintf(text, sizeof text, "%zu more blocks were never given back (%zu blocks, %" PRId64 " bytes in all)",
                      out.size() - shown, out.size(), bytes);
        report(text);
    }
}

}  // namespace rt::detail

using namespace rt::detail;

// [any thread]; on the audio thread each of the four only reports the fault.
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
int64_t memory_faults() { return g_faults.load(std::memory_order_relaxed); }

}  // namespace rt
