// The audio thread's allocation check: in checked builds the runtime replaces
// the global operator new, so that any allocation made through it on the
// audio thread (a std::function, a string, a vector growing) is counted as a
// fault and printed by the main thread. The allocation itself still happens,
// so the faulty routine goes on and is reported rather than crashing.
//
// Why operator new and not malloc: the sanitizers intercept malloc, and a
// second interposer beside theirs would hand them memory they never saw. The
// replacement operator new forwards to malloc, which they see as usual. The
// host's allocator pairs (getbytes, t_getbytes) make their own check. A C
// routine calling malloc directly is not caught here.
#include "runtime/audio_epoch.h"

#ifdef CUERT_AUDIO_CHECKS

#include <cstdlib>
#include <new>

namespace {

// [any thread]
inline void note_allocation() {
    if (rt::on_audio_thread()) rt::report_audio_fault("an allocation on the audio thread");
}

// [any thread]
void *allocate(std::size_t size) {
    note_allocation();
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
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

#endif  // CUERT_AUDIO_CHECKS
