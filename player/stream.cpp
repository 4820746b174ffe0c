// The stream room (see stream.h): the pump, the registry of streamers, the
// play's order through the file, and the lookup by read index.
#include "player/stream.h"

#include "core/records.h"
#include "host/audio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

std::atomic<command_taker> g_taker{nullptr};

// [any thread] Frees the streamer once nobody holds it.
void drop(streamer *s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (slot &sl : s->slots) {
        if (sl.data != nullptr) freebytes(sl.data, slot_bytes);
        if (sl.params != nullptr) asyncfile_params_free(sl.params);
    }
    s->~streamer();
    freebytes(s, static_cast<int32_t>(sizeof(streamer)));
}

// [file service] A short loop's pass, read into the slot's first `period`
// frames, turned to start at pass frame `rotation` and repeated through the
// slot's `frames` (see stream.h). In place: a rotation, then copies that
// double what is done.
void repeat_pass(slot &sl, int32_t frame_size) {
    const int64_t period = sl.period, frames = sl.frames;
    char *d = sl.data;
    const int64_t rot = sl.rotation % period;
    if (rot != 0) std::rotate(d, d + rot * frame_size, d + period * frame_size);
    for (int64_t done = period; done < frames;) {
        const int64_t n = done < frames - done ? done : frames - done;
        std::memcpy(d + done * frame_size, d, static_cast<size_t>(n * frame_size));
        done += n;
    }
}

// [file service] A read ended: the slot goes to the audio thread.
void read_done(async_params *p) {
    auto *sl = static_cast<slot *>(p->user_data);
    streamer *s = sl->owner;
    sl->result = p->result;
    if (p->result == 0 && sl->period > 0) repeat_pass(*sl, p->count / sl->period);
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
    // Every slot was taken when the pump last looked, none came back since
    // and no change of order waits: nothing to ask for.
    const uint32_t frees = s->frees.load(std::memory_order_acquire);
    if (s->full && frees == s->seen_frees &&
        s->replan_head.load(std::memory_order_acquire) == s->replan_tail.load(std::memory_order_relaxed))
        return;
    s->full = false;
    s->seen_frees = frees;
    // The next change of the play's order (see post_replan), once the one
    // before it is made.
    auto take_replan = [&] {
        const uint32_t head = s->replan_head.load(std::memory_order_acquire);
        uint32_t tail = s->replan_tail.load(std::memory_order_relaxed);
        while (!plan.switching && tail != head) {
            const streamer::replan_msg m = s->replans[tail % streamer::replan_capacity];
            ++tail;
            if (m.gen != plan.gen || !gen_before(plan.epoch, m.epoch)) continue;
            plan.switching = true;
            plan.sw_epoch = m.epoch;
            plan.sw_r = m.r;
            plan.sw_f = m.f;
            plan.sw_loop = m.loop != 0;
            plan.sw_lo = m.lo;
            plan.sw_hi = m.hi;
        }
        s->replan_tail.store(tail, std::memory_order_release);
    };
    take_replan();
    // The switch, once the order now has been read up to where it ends (or
    // past it, or to its end).
    auto switch_if_due = [&] {
        while (plan.switching && (plan.next_f < 0 || plan.next_r >= plan.sw_r)) {
            plan.switching = false;
            plan.epoch = plan.sw_epoch;
            plan.order.loop = plan.sw_loop;
            plan.order.loop_lo = plan.sw_lo;
            plan.order.loop_hi = plan.sw_hi;
            plan.next_r = plan.sw_r;
            plan.next_f = plan.sw_f;
            take_replan();
        }
    };
    switch_if_due();
    // Reads start as soon as the play is asked for, before the audio side
    // takes it up, so that the slots are full by the time the preloaded
    // frames run out. A read through a handle its list closed meanwhile fails
    // harmlessly (the host refuses it), and the audio side sees the cue
    // vanish before it would use such a slot.
    // A play fading to its end: nothing past what its fade plays.
    const int64_t until = need_limit(s->audio_need.load(std::memory_order_relaxed), plan.gen);
    for (slot &sl : s->slots) {
        switch_if_due();
        if (plan.next_f < 0 || plan.next_r >= until) return;
        if (slot_state(sl) != SLOT_FREE) continue;
        planned_read next = plan_next_read(plan);
        if (plan.switching && next.error == 0 && plan.next_r + next.frames > plan.sw_r) {
            // Up to the switch only: the frames after it follow the new order.
            const int64_t keep = plan.sw_r - plan.next_r;
            if (next.period > 0) {
                // Passes of a short loop: fewer of them (the read stays one pass).
                if (next.step < 0) next.rotation = (next.rotation + next.frames - keep) % next.period;
            } else if (next.step < 0) {
                next.file_first += next.frames - keep;
            }
            next.frames = keep;
            if (next.period == 0) next.position = plan.data_offset + next.file_first * plan.frame_size;
            next.next_f = -1;
        }
        sl.owner = s;
        sl.gen = plan.gen;
        sl.epoch = plan.epoch;
        sl.first = plan.next_r;
        sl.frames = static_cast<int32_t>(next.frames);
        sl.step = next.step;
        sl.file_first = next.file_first;
        sl.result = 0;
        sl.period = static_cast<int32_t>(next.period);
        sl.rotation = static_cast<int32_t>(next.rotation);
        if (next.error != 0) {
            // No read can bring these frames: the slot ends the play there.
            sl.frames = 1;
            sl.result = next.error;
            set_slot_state(sl, SLOT_FILLED);
            plan.next_f = -1;
            return;
        }
        async_params *p = sl.params;
        set_slot_state(sl, SLOT_READING);
        p->file = plan.file;
        p->flags = 0;
        p->result = 0;
        p->count = static_cast<int32_t>((next.period > 0 ? next.period : next.frames) * plan.frame_size);
        p->buffer = sl.data;
        p->position = static_cast<int32_t>(next.position);
        p->callback = callback();
        p->user_data = &sl;
        p->need = plan.anchor_frame > 0
                      ? plan.anchor_frame + static_cast<int64_t>(static_cast<double>(plan.next_r - plan.anchor_r) /
                                                                  (plan.rate > 0 ? plan.rate : 1.0))
                      : 0;
        s->refs.fetch_add(1, std::memory_order_relaxed);
        if (asyncfile_read(p) != 0) {
            // Refused at once: the routine does not run, so the slot ends
            // here, with the error for the audio side to see.
            sl.result = p->result != 0 ? p->result : HOST_IO_ERR;
            set_slot_state(sl, SLOT_FILLED);
            s->refs.fetch_sub(1, std::memory_order_relaxed);
            plan.next_f = -1;
            return;
        }
        plan.next_r += next.frames;
        plan.next_f = next.next_f;
    }
    // Every slot met was taken or is now being read.
    s->full = true;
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
    // The player's reference and one per read that has not ended (the
    // completion routine lets go of its reference after it hands the slot
    // over): one word instead of every slot's.
    return s->refs.load(std::memory_order_acquire) > 1;
}

// Under the registry's mutex. [any thread] A play or stop was asked for
// that the audio side has not taken up yet.
bool behind(const streamer *s) {
    return s->audio_gen.load(std::memory_order_acquire) != s->plan.gen;
}

// [scheduler thread] One pass over every streamer. It runs again while a
// play is under way (audio on or not), a play or stop waits for the audio
// side (while no block runs it has the main thread take it), or reads are
// outstanding, and stops otherwise. A play is work the host sees from the message to its end, so `render` waits for its
// reads and `sync` after `render` sees every report it made: a render's
// output and its reports never depend on the machine's speed. The price: a
// `sync` while a cue is left in the middle with audio off waits for it
// (stop the player first).
void pump(void *, host_symbol *, int16_t, host_atom *) {
    registry &r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.scheduled = false;
    bool busy = false;
    const bool no_blocks = sys_getdspstate() == 0 && sys_getoffline() == 0;
    const command_taker taker = g_taker.load(std::memory_order_acquire);
    for (streamer *s = r.head; s != nullptr; s = s->next_live) {
        fill(s);
        const bool waits = behind(s);
        if (waits && no_blocks && taker != nullptr) defer(s->owner, taker, nullptr, 0, nullptr);
        if (reads_in_flight(s) || waits || s->plan.active) busy = true;
    }
    if (busy) schedule_locked(r, pump_period_ms);
}

}  // namespace

void set_command_taker(command_taker fn) { g_taker.store(fn, std::memory_order_release); }

// [any thread]
int64_t order_run(const source_order &o, int64_t f, int64_t most, int64_t *after) {
    int64_t n = 0;
    if (o.direction > 0) {
        const bool wraps = o.loop && o.loop_hi > o.loop_lo && f < o.loop_hi;
        const int64_t bound = wraps ? o.loop_hi : o.hi;
        n = bound - f < most ? bound - f : most;
        if (n < 0) n = 0;
        const int64_t g = f + n;
        *after = g < bound ? g : wraps ? o.loop_lo : -1;
    } else {
        const bool wraps = o.loop && o.loop_hi > o.loop_lo && f >= o.loop_lo;
        const int64_t bound = wraps ? o.loop_lo : o.lo;
        n = f - bound + 1 < most ? f - bound + 1 : most;
        if (n < 0) n = 0;
        const int64_t g = f - n;
        *after = g >= bound ? g : wraps ? o.loop_hi - 1 : -1;
    }
    if (n == 0) *after = -1;
    return n;
}

// [any thread]
int64_t order_frame(const source_order &o, int64_t r) {
    const int64_t span = o.loop_hi - o.loop_lo;
    if (o.direction > 0) {
        const int64_t first = o.loop && span > 0 && o.start < o.loop_hi ? o.loop_hi - o.start : INT64_MAX;
        return r < first ? o.start + r : o.loop_lo + (r - first) % span;
    }
    const int64_t first = o.loop && span > 0 && o.start >= o.loop_lo ? o.start - o.loop_lo + 1 : INT64_MAX;
    return r < first ? o.start - r : o.loop_hi - 1 - (r - first) % span;
}

// [any thread]
int64_t order_length(const source_order &o) {
    if (o.direction > 0) {
        if (o.loop && o.start < o.loop_hi && o.loop_hi > o.loop_lo) return INT64_MAX;
        return o.hi - o.start > 0 ? o.hi - o.start : 0;
    }
    if (o.loop && o.start >= o.loop_lo && o.loop_hi > o.loop_lo) return INT64_MAX;
    return o.start - o.lo + 1 > 0 ? o.start - o.lo + 1 : 0;
}

// [any thread]
planned_read plan_next_read(const read_plan &plan) {
    planned_read r;
    if (plan.file == nullptr || plan.frame_size <= 0 || plan.next_f < 0) {
        r.error = HOST_PARAM_ERR;
        return r;
    }
    const int64_t per_slot = slot_bytes / plan.frame_size;
    const source_order &o = plan.order;
    const int64_t span = o.loop_hi - o.loop_lo, f = plan.next_f;
    if (o.loop && span > 0 && span < per_slot && f >= o.loop_lo && f < o.loop_hi) {
        // Within a loop that fits in a slot: the slot is filled with passes
        // (stream.h). Buffer frame i holds pass frame (rotation + i) mod
        // span; forward, buffer frame 0 is read index next_r (file frame f),
        // backward the last buffer frame is.
        const int64_t n = per_slot;
        const int64_t at = f - o.loop_lo;
        r.frames = n;
        r.period = span;
        r.file_first = o.loop_lo;
        if (o.direction > 0) {
            r.step = 1;
            r.rotation = at;
            r.next_f = o.loop_lo + (at + n) % span;
        } else {
            r.step = -1;
            r.rotation = ((at - (n - 1)) % span + span) % span;
            r.next_f = o.loop_lo + ((at - n) % span + span) % span;
        }
        r.position = plan.data_offset + o.loop_lo * plan.frame_size;
        if (r.position < 0 || r.position > INT32_MAX || r.position + span * plan.frame_size > INT32_MAX)
            r.error = HOST_UNIMP_ERR;
        return r;
    }
    int64_t after = -1;
    const int64_t n = order_run(plan.order, plan.next_f, per_slot, &after);
    if (n <= 0) {
        r.error = HOST_PARAM_ERR;
        return r;
    }
    r.frames = n;
    r.next_f = after;
    r.step = plan.order.direction > 0 ? 1 : -1;
    r.file_first = plan.order.direction > 0 ? plan.next_f : plan.next_f - n + 1;
    r.position = plan.data_offset + r.file_first * plan.frame_size;
    // Byte positions are 32-bit words: an entry whose data ends past 2^31 - 1
    // bytes (one another class made; this host's readers refuse such files)
    // cannot be read there.
    if (r.position < 0 || r.position > INT32_MAX || r.position + n * plan.frame_size > INT32_MAX)
        r.error = HOST_UNIMP_ERR;
    return r;
}

namespace {

// [audio thread] Read index r in the slot, if the slot holds it for gen.
inline int32_t in_slot(const slot &sl, const slot_key &key, int32_t frame_size, int64_t r, located *out) {
    const int32_t state = slot_state(sl);
    if (state == SLOT_FREE || r < sl.first || r >= sl.first + sl.frames || !key.holds(sl)) return -1;
    const int64_t lim = key.limit(sl);
    if (r >= lim) return -1;
    if (state != SLOT_FILLED) return LOCATE_MISSING;
    if (sl.result != 0) return LOCATE_FAILED;
    const int64_t j = r - sl.first;
    out->step = sl.step;
    out->run = sl.frames - j;
    if (lim - r < out->run) out->run = lim - r;
    out->p = sl.step > 0 ? sl.data + j * frame_size : sl.data + (sl.frames - 1 - j) * frame_size;
    return LOCATE_FOUND;
}

}  // namespace

// [audio thread]
int32_t locate(const streamer *s, const slot_key &key, const head_frames &head, int32_t frame_size, int64_t r,
               located *out, int32_t *hint) {
    if (r >= 0 && r < head.frames) {
        out->step = head.step;
        out->run = head.frames - r;
        out->p = head.step > 0 ? head.data + r * frame_size : head.data + (head.frames - 1 - r) * frame_size;
        return LOCATE_FOUND;
    }
    const int32_t h = *hint & (slot_count - 1);
    for (int32_t k = 0; k < slot_count; ++k) {
        const int32_t i = (h + k) & (slot_count - 1);
        const int32_t found = in_slot(s->slots[i], key, frame_size, r, out);
        if (found < 0) continue;
        *hint = i;
        return found;
    }
    return LOCATE_MISSING;
}

streamer *streamer_new(void *owner) {
    void *mem = getbytes(static_cast<int32_t>(sizeof(streamer)));
    if (mem == nullptr) return nullptr;
    auto *s = new (mem) streamer;
    s->owner = owner;
    for (slot &sl : s->slots) {
        sl.owner = s;
        sl.data = getbytes(slot_bytes);
        sl.params = asyncfile_params_new();
        if (sl.data == nullptr || sl.params == nullptr) {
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
    s->full = false;
    s->plan_gen.store(plan.gen, std::memory_order_release);
    schedule_locked(r, 0);
}

// [audio thread]
bool post_replan(streamer *s, uint32_t gen, uint32_t epoch, int64_t r, int64_t f, bool loop, int64_t loop_lo,
                 int64_t loop_hi) {
    const uint32_t head = s->replan_head.load(std::memory_order_relaxed);
    if (head - s->replan_tail.load(std::memory_order_acquire) >= streamer::replan_capacity) return false;
    s->replans[head % streamer::replan_capacity] = streamer::replan_msg{gen, epoch, r, f, loop_lo, loop_hi, loop ? 1 : 0};
    s->replan_head.store(head + 1, std::memory_order_release);
    return true;
}

// [audio thread]
void post_report(streamer *s, int32_t kind, int32_t frame, int32_t number, int64_t value) {
    const audio_event ev{kind, frame, number, value};
    audio_event_post(s->owner, &ev);
}

}  // namespace player
