// The audio thread's allocation check: in checked builds the runtime replaces
// the global operator new, so that any allocation made through it on the
// audio thread (a std::function, a string, a vector growing) is counted as a
// fault and printed by the main thread. The allocation itself still happens,
// so the faulty routine goes on and is reported rather than crashing.
//
// malloc, calloc and realloc are checked too, but only in builds without a
// sanitizer: the sanitizers intercept them, and a second interposer beside
// theirs would hand them memory they never saw. There the interposers
// forward to the C library's own entry points, so every block still comes
// from (and goes back to) the one heap, whichever routine frees it. Under a
// sanitizer, the replacement operator new (which forwards to malloc, seen by
// the sanitizer as usual) and the host's allocator pairs (getbytes,
// t_getbytes, which make their own check) are what is checked.
#include "runtime/audio_epoch.h"

#ifdef CUERT_AUDIO_CHECKS

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CUERT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CUERT_SANITIZED 1
#endif
#endif

#if !defined(CUERT_SANITIZED) && defined(__GLIBC__)
#define CUERT_CHECK_MALLOC 1
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
}
#endif

namespace {

// The C library's allocation, not counted again by the malloc check.
// [any thread]
inline void *raw_malloc(std::size_t size) {
#ifdef CUERT_CHECK_MALLOC
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

// [any thread]
inline void note_allocation() {
    if (rt::on_audio_thread()) rt::report_audio_fault("an allocation on the audio thread");
}

// [any thread]
void *allocate(std::size_t size) {
    note_allocation();
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = raw_malloc(size)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

// [any thread]
void *allocate_aligned(std::size_t size, std::align_val_t al) {
    note_allocation();
    std::size_t a = static_cast<std::size_t>(al);
    if (a < sizeof(void *)) a = sizeof(void *);
    if (size == 0) size = 1;
    for (;;) {
        void *p = nullptr;
        if (posix_memalign(&p, a, size) == 0) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new(std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void *operator new[](std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void *operator new(std::size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    try {
        return allocate_aligned(size, al);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    try {
        return allocate_aligned(size, al);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }

#ifdef CUERT_CHECK_MALLOC
extern "C" {
// [any thread]
void *malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    note_allocation();
    return __libc_realloc(p, size);
}
}
#endif

#endif  // CUERT_AUDIO_CHECKS
