// The pump and the registry of streamers (see stream.h).
#include "player/stream.h"

#include "host/audio.h"

#include <mutex>
#include <new>

namespace player {
namespace {

// The live streamers and whether a pump call is scheduled. The main thread
// (plays, stops, frees) and the pump take the mutex; the audio thread never
// does.
struct registry {
    std::mutex mutex;
    streamer *head = nullptr;
    bool scheduled = false;  // a pump call is waiting in the host's scheduler
    host_schedule node{};    // the pump's own node: its call can never be dropped
};

registry &reg() {
    static registry r;
    return r;
}

// [any thread] Frees the streamer once nobody holds it.
void drop(streamer *s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (slot &sl : s->slots)
        if (sl.data != nullptr) freebytes(sl.data, slot_bytes);
    s->~streamer();
    freebytes(s, static_cast<int32_t>(sizeof(streamer)));
}

// [file service] A read ended: the slot goes to the audio thread.
void read_done(async_params *p) {
    auto *sl = static_cast<slot *>(p->user_data);
    streamer *s = sl->owner;
    sl->result = p->result;
    asyncfile_params_free(p);
    set_slot_state(*sl, SLOT_FILLED);
    drop(s);
}

host_async_callback *callback() {
    static host_async_callback *cb = asyncfile_callback_new(read_done);
    return cb;
}

// [scheduler thread] Asks for every read the play can use now. Under the
// registry's mutex.
void fill(streamer *s) {
    read_plan &plan = s->plan;
    if (!plan.active) return;
    const uint32_t finished = s->audio_done_gen.load(std::memory_order_acquire);
    if (finished == plan.gen) {
        plan.active = false;
        return;
    }
    // Reads start as soon as the play is asked for, before the audio side
    // takes it up, so that the ring is full by the time the preloaded frames
    // run out. A read through a handle its list closed meanwhile fails
    // harmlessly (the host refuses it), and the audio side sees the cue
    // vanish before it would use such a slot.
    if (plan.file == nullptr || plan.frame_size <= 0) return;
    const int64_t per_slot = slot_bytes / plan.frame_size;
    while (plan.direction > 0 ? plan.next < plan.limit : plan.next > plan.limit) {
        slot &sl = s->slots[s->ask_index % slot_count];
        if (slot_state(sl) != SLOT_FREE) break;
        int64_t first, frames;
        if (plan.direction > 0) {
            first = plan.next;
            frames = plan.limit - first < per_slot ? plan.limit - first : per_slot;
        } else {
            first = plan.next - per_slot > plan.limit ? plan.next - per_slot : plan.limit;
            frames = plan.next - first;
        }
        const int64_t position = plan.data_offset + first * plan.frame_size;
        if (position > INT32_MAX || position + frames * plan.frame_size > INT32_MAX) {
            plan.active = false;
            return;
        }
        async_params *p = asyncfile_params_new();
        if (p == nullptr) return;  // out of memory: tried again next period
        sl.owner = s;
        sl.gen = plan.gen;
        sl.first = first;
        sl.frames = static_cast<int32_t>(frames);
        sl.result = 0;
        set_slot_state(sl, SLOT_READING);
        p->file = plan.file;
        p->flags = 0;
        p->count = static_cast<int32_t>(frames * plan.frame_size);
        p->buffer = sl.data;
        p->position = static_cast<int32_t>(position);
        p->callback = callback();
        p->user_data = &sl;
        s->refs.fetch_add(1, std::memory_order_relaxed);
        if (asyncfile_read(p) != 0) {
            // Refused at once: the routine does not run, so the slot ends
            // here, with the error for the audio side to see.
            sl.result = p->result != 0 ? p->result : HOST_IO_ERR;
            asyncfile_params_free(p);
            set_slot_state(sl, SLOT_FILLED);
            s->refs.fetch_sub(1, std::memory_order_relaxed);
            ++s->ask_index;
            plan.active = false;
            return;
        }
        ++s->ask_index;
        if (plan.direction > 0) plan.next = first + frames;
        else plan.next = first;
    }
}

void pump(void *, host_symbol *, int16_t, host_atom *);

// Under the registry's mutex. [any thread]
void schedule_locked(registry &r, double delay_ms) {
    if (r.scheduled) return;
    r.scheduled = true;
    schedule_node(&r.node, nullptr, pump, delay_ms);
}

// Under the registry's mutex. [any thread]
bool reads_in_flight(const streamer *s) {
    for (const slot &sl : s->slots)
        if (slot_state(sl) == SLOT_READING) return true;
    return false;
}

// Under the registry's mutex. [any thread] A play or stop was asked for
// that the audio side has not taken up yet.
bool behind(const streamer *s) {
    return s->audio_gen.load(std::memory_order_acquire) != s->plan.gen;
}

// [scheduler thread] One pass over every streamer. It runs again while a
// play is under way (audio on or not), a play or stop waits for the audio
// side, or reads are outstanding, and stops otherwise. A play is
// work the host sees from the message to its end, so `render` waits for its
// reads and `sync` after `render` sees every report it made: a render's
// output and its reports never depend on the machine's speed. The price: a
// `sync` while a cue is left in the middle with audio off waits for it
// (stop the player first).
void pump(void *, host_symbol *, int16_t, host_atom *) {
    registry &r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.scheduled = false;
    bool busy = false;
    for (streamer *s = r.head; s != nullptr; s = s->next_live) {
        fill(s);
        if (reads_in_flight(s) || behind(s) || s->plan.active) busy = true;
    }
    if (busy) schedule_locked(r, pump_period_ms);
}

}  // namespace

streamer *streamer_new(void *owner) {
    void *mem = getbytes(static_cast<int32_t>(sizeof(streamer)));
    if (mem == nullptr) return nullptr;
    auto *s = new (mem) streamer;
    s->owner = owner;
    for (slot &sl : s->slots) {
        sl.owner = s;
        sl.data = getbytes(slot_bytes);
        if (sl.data == nullptr) {
            drop(s);
            return nullptr;
        }
    }
    registry &r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    s->next_live = r.head;
    r.head = s;
    return s;
}

void streamer_release(streamer *s) {
    if (s == nullptr) return;
    {
        registry &r = reg();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (streamer **at = &r.head; *at != nullptr; at = &(*at)->next_live) {
            if (*at == s) {
                *at = s->next_live;
                break;
            }
        }
    }
    drop(s);
}

void streamer_set_plan(streamer *s, const read_plan &plan) {
    registry &r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    s->plan = plan;
    schedule_locked(r, 0);
}

// [audio thread]
void post_report(streamer *s, int32_t kind, int32_t number, int32_t value) {
    const audio_event ev{kind, 0, number, value};
    audio_event_post(s->owner, &ev);
}

}  // namespace player
