// The queue of events from the audio side to the main thread (host/audio.h's
// audio_event_post), which both hosts compile: one single producer (the
// block routines, all on the one audio thread) and one single consumer (the
// main thread, which delivers them after the block).
//
// The producer never allocates, locks or waits: a full queue loses the event
// and counts it. The consumer owns the slots between the tail and the head:
// it may clear the object of an event not yet delivered (its object is being
// freed), and it frees each slot before it delivers the event in it, so that
// a delivery may itself drop events of other objects or post nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/audio.h"
#include "host/host.h"
#include "runtime/class_table.h"

namespace rt::events {

struct posted_event {
    void *x;  // null: dropped (its object was freed)
    audio_event ev;
};

class event_ring {
public:
    static constexpr uint32_t capacity = 1024;

    // [audio thread] False when the queue is full (the event is counted as lost).
    bool push(void *x, const audio_event &ev) noexcept {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        const uint32_t tail = tail_.load(std::memory_order_acquire);
        if (head - tail >= capacity) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        slots_[head % capacity] = posted_event{x, ev};
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // [any thread] Events wait for the consumer.
    bool waiting() const noexcept {
        return head_.load(std::memory_order_acquire) != tail_.load(std::memory_order_acquire);
    }

    // [main thread] Hands every event posted so far to deliver(x, ev), oldest
    // first, skipping dropped ones. How many were delivered.
    template <typename F>
    int drain(F &&deliver) {
        const uint32_t head = head_.load(std::memory_order_acquire);
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        int n = 0;
        while (tail != head) {
            const posted_event p = slots_[tail % capacity];
            ++tail;
            tail_.store(tail, std::memory_order_release);
            if (p.x != nullptr) {
                deliver(p.x, p.ev);
                ++n;
            }
        }
        return n;
    }

    // [main thread] Drops the events of x not yet delivered. Called once x
    // can post no more (no block that may run it is running).
    void drop(const void *x) noexcept {
        const uint32_t head = head_.load(std::memory_order_acquire);
        for (uint32_t t = tail_.load(std::memory_order_relaxed); t != head; ++t)
            if (slots_[t % capacity].x == x) slots_[t % capacity].x = nullptr;
    }

    // [main thread] The events lost since the last call.
    int64_t take_lost() noexcept { return lost_.exchange(0, std::memory_order_relaxed); }

private:
    posted_event slots_[capacity] = {};
    std::atomic<uint32_t> head_{0};  // written by the producer
    std::atomic<uint32_t> tail_{0};  // written by the consumer
    std::atomic<int64_t> lost_{0};
};

// [main thread] Delivers every event waiting to its class's event routine,
// and says on the console how many were lost to a full queue since the last
// time. Both hosts deliver through this, each at its own moment.
inline void deliver_all(event_ring &ring) {
    ring.drain([](void *x, const audio_event &ev) {
        const event_routine fn = static_cast<host_object *>(x)->o_class->event;
        if (fn != nullptr) fn(x, &ev);
    });
    if (const int64_t lost = ring.take_lost())
        error("host: audio: %lld events lost, the queue was full", static_cast<long long>(lost));
}

}  // namespace rt::events
