// A mutex that says so when the audio thread takes it.
//
// The audio thread must never wait on a lock: a routine it runs that reaches
// one of the runtime's own tables (objects, symbols) would stall the output
// behind whatever the main thread holds. In checked builds every blocking
// lock() of this mutex on the audio thread is counted as a fault, which the
// main thread prints; try_lock never waits and is not a fault. The lock is
// still taken, so a faulty routine is reported rather than left to race.
#pragma once

#include <mutex>

#include "runtime/audio_epoch.h"

namespace rt {

class checked_mutex {
public:
    // [any thread]
    void lock() {
#ifdef CUERT_AUDIO_CHECKS
        if (on_audio_thread()) report_audio_fault("a blocking lock on the audio thread");
#endif
        m_.lock();
    }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

private:
    std::mutex m_;
};

// For locks that must stay plain std::mutex (they are waited on with a
// condition variable): the same check, made before the lock is taken.
// [any thread]
inline void check_blocking_lock() {
#ifdef CUERT_AUDIO_CHECKS
    if (on_audio_thread()) report_audio_fault("a blocking lock on the audio thread");
#endif
}

}  // namespace rt
