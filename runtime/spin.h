// The short spin a host thread makes when it runs out of work, before it
// sleeps: the items of a burst (a preload per cue) then find it awake and
// cost no wake-up.
#pragma once

#include <chrono>
#include <thread>

namespace rt::detail {

constexpr auto spin_time = std::chrono::microseconds(50);

// One step of a spin: a hint to the processor, not a system call.
// [any thread]
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

}  // namespace rt::detail
