// The allocation-failure hook of the sweep's host, cuehost_sweep: it numbers
// every allocation of the process (every form of C++ operator new, and the
// C allocator calls made by the host's own code, reached here through the
// linker's --wrap) and fails the one whose number CUEHOST_FAIL_ALLOC names.
// When it fails one it writes where, as module and offset pairs that
// addr2line reads, to standard error:
//
//   alloc-fault: allocation N failed
//   alloc-fault: frame MODULE 0xOFFSET
//   ...
//
// With CUEHOST_COUNT_ALLOC set, the number of allocations made is written to
// standard error at the end: "alloc-count: N".
//
// The C library's own allocations (inside stdio, the loader) are not
// numbered; the host handles their failures through the calls' results.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__real_realloc(void *p, size_t size);

namespace {

std::atomic<long> g_count{0};

long env_number(const char *name) {
    const char *text = std::getenv(name);
    if (text == nullptr) return 0;
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && n > 0 ? n : 0;
}

std::atomic<long> g_fail_at{-1};  // -1: not read from the environment yet

long fail_at() {
    long n = g_fail_at.load(std::memory_order_relaxed);
    if (n < 0) {
        long expected = -1;
        g_fail_at.compare_exchange_strong(expected, env_number("CUEHOST_FAIL_ALLOC"), std::memory_order_relaxed);
        n = g_fail_at.load(std::memory_order_relaxed);
    }
    return n;
}

std::atomic<bool> g_quiet{false};

// The report of a failure itself must not be numbered or failed.
thread_local int t_reporting = 0;

void say(const char *text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void report(long n) {
    ++t_reporting;
    char line[512];
    std::snprintf(line, sizeof line, "alloc-fault: allocation %ld failed\n", n);
    say(line);
    void *frames[64];
    const int depth = ::backtrace(frames, 64);
    for (int i = 1; i < depth; ++i) {
        Dl_info info{};
        if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
        // A return address points after its call: one byte back lands in it.
        const auto offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
        std::snprintf(line, sizeof line, "alloc-fault: frame %s 0x%lx\n", info.dli_fname,
                      static_cast<unsigned long>(offset));
        say(line);
    }
    --t_reporting;
}

// Allocations made while the shared libraries start (before this program's
// own static objects are made) are not numbered: nothing of the host has run
// yet, and no library survives a failure in its own start-up.
std::atomic<bool> g_armed{false};

// True when this allocation is the one to fail. [any thread]
bool must_fail() {
    if (t_reporting != 0 || !g_armed.load(std::memory_order_relaxed)) return false;
    const long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != fail_at()) return false;
    if (!g_quiet.load(std::memory_order_relaxed)) report(n);
    return true;
}

[[maybe_unused]] void *new_block(size_t size, bool nothrow) {
    for (;;) {
        void *p = must_fail() ? nullptr : __real_malloc(size == 0 ? 1 : size);
        if (p != nullptr) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        handler();
    }
}

[[maybe_unused]] void *aligned_block(size_t size, std::align_val_t align, bool nothrow) {
    const size_t a = static_cast<size_t>(align);
    const size_t rounded = (size + a - 1) / a * a;
    void *p = must_fail() ? nullptr : std::aligned_alloc(a, rounded == 0 ? a : rounded);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

struct startup {
    startup() {
        g_armed.store(true, std::memory_order_relaxed);
        if (fail_at() == 0) return;
        // The first backtrace loads the unwinder; do it before any
        // allocation can fail, so that the report needs nothing more.
        void *frames[4];
        ++t_reporting;
        ::backtrace(frames, 4);
        --t_reporting;
    }
    ~startup() {
        if (std::getenv("CUEHOST_COUNT_ALLOC") == nullptr) return;
        char line[64];
        std::snprintf(line, sizeof line, "alloc-count: %ld\n", g_count.load(std::memory_order_relaxed));
        say(line);
    }
} g_startup;

}  // namespace

// For tests that link the hook into their own program: fail the kth
// allocation from now (quietly), clear it, and tell whether it was reached.
extern "C" void alloc_fault_after(long k) {
    g_quiet.store(true, std::memory_order_relaxed);
    g_fail_at.store(g_count.load(std::memory_order_relaxed) + k, std::memory_order_relaxed);
}
extern "C" void alloc_fault_clear() { g_fail_at.store(0, std::memory_order_relaxed); }
extern "C" bool alloc_fault_reached() {
    const long at = g_fail_at.load(std::memory_order_relaxed);
    return at > 0 && g_count.load(std::memory_order_relaxed) >= at;
}

extern "C" void *__wrap_malloc(size_t size) { return must_fail() ? nullptr : __real_malloc(size); }
extern "C" void *__wrap_calloc(size_t n, size_t size) { return must_fail() ? nullptr : __real_calloc(n, size); }
extern "C" void *__wrap_realloc(void *p, size_t size) { return must_fail() ? nullptr : __real_realloc(p, size); }

// Where the runtime replaces operator new itself (its builds that check the
// audio thread), it asks this hook instead; a program has one replacement.
#ifdef CUERT_AUDIO_CHECKS
extern "C" bool cuert_allocation_fails() { return must_fail(); }
#else
void *operator new(size_t size) { return new_block(size, false); }
void *operator new[](size_t size) { return new_block(size, false); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return new_block(size, true); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return new_block(size, true); }
void *operator new(size_t size, std::align_val_t a) { return aligned_block(size, a, false); }
void *operator new[](size_t size, std::align_val_t a) { return aligned_block(size, a, false); }
void *operator new(size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return aligned_block(size, a, true);
}
void *operator new[](size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return aligned_block(size, a, true);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
#endif
