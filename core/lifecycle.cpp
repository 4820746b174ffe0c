// Creation and destruction of cuedex~ objects, "assist" and "embed".
#include "core/lifecycle.h"

#include "core/shared_words.h"

#include <atomic>
#include <cstring>

#include "core/class_state.h"
#include "core/cue_index.h"
#include "core/release.h"

namespace {

constexpr int32_t buffer_quantum = 20160;
constexpr int32_t default_size_argument = 120960;

// The float nearest 1/20160 (bit pattern 0x38500D01). It is a little larger
// than 1/20160, which is why arguments just below a halfway point near the
// top of the 32-bit range round up: sizes must come out exactly as they
// always have, since saved documents carry the argument, not the size.
constexpr float reciprocal_quantum = 4.960317528457381e-05f;

}  // namespace

// [any thread]
int32_t buffer_size_for(int32_t size_argument) {
    const double k = static_cast<double>(size_argument) * static_cast<double>(reciprocal_quantum) + 0.5;
    // |k| stays below 106523 for every 32-bit argument, so neither the
    // truncation nor the product can overflow.
    const int32_t size = static_cast<int32_t>(k) * buffer_quantum;
    return size < buffer_quantum ? buffer_quantum : size;
}

void *cuedex_new(host_symbol *name, int32_t buffer_arg) {
    if (name == nullptr) name = g_cuedex.s_empty;
    const int32_t size = buffer_size_for(buffer_arg != 0 ? buffer_arg : default_size_argument);

    // An object without its first-cue buffer is refused rather than made
    // half-working: "open" and every player read cue 1's buffer without a
    // test, so a null buffer would have to be special-cased everywhere it
    // travels. The buffer is had before the object, so a refusal leaves
    // nothing to undo.
    char *first_buffer = t_getbytes(size);
    if (first_buffer == nullptr) {
        error("cuedex~: out of memory for a buffer of %ld bytes", static_cast<long>(size));
        // A document being loaded goes on with "#X" lines meant for this
        // object; they must not reach whatever object "#X" still names.
        bind_symbol(g_cuedex.s_hash_x, nullptr);
        return nullptr;
    }

    auto *x = static_cast<cuedex *>(newobject(g_cuedex.cls));
    if (x == nullptr) {
        t_freebytes(first_buffer, size);
        error("cuedex~: out of memory");
        bind_symbol(g_cuedex.s_hash_x, nullptr);
        return nullptr;
    }

    x->outlet = outlet_new(x, nullptr);
    x->name = name;
    if (name != g_cuedex.s_empty) {
        if (name->s_thing != nullptr)
            error("cuedex~: %s: already in use", name->s_name);
        else
            bind_symbol(name, x);
    }
    x->buffer_size = size;
    x->buffer_arg = buffer_arg;
    x->cues = nullptr;
    x->changes = 0;
    x->files = nullptr;
    x->current = nullptr;
    std::atomic_ref<int32_t>(x->flags).store(0, std::memory_order_relaxed);

    // The first cue's fields that nothing reads (next, ready, loading, the
    // back buffer, factor) are zeroed too, so a player that looks at them
    // finds no stale pointer; factor 1 matches what a preload without one
    // would hold.
    cue_record &c = x->first_cue;
    std::memset(&c, 0, sizeof c);
    c.number = 1;
    c.buffer = first_buffer;
    c.buffer_size = size;
    c.factor = 1.0;

    bind_symbol(g_cuedex.s_hash_x, x);
    return x;
}

void cuedex_free(void *xv) {
    auto *x = static_cast<cuedex *>(xv);
    // Cues and entries that pending loads still name are detached, not given
    // back: their loads' installs finish the job without touching x.
    free_all_cues(x);
    close_all_files(x, true);
    index_forget(x);

    if (x->name != g_cuedex.s_empty && x->name->s_thing == x) bind_symbol(x->name, nullptr);
    if (g_cuedex.s_hash_x->s_thing == x) bind_symbol(g_cuedex.s_hash_x, nullptr);

    if (char *buffer = x->first_cue.buffer) {
        note_list_change(x);
        const uint32_t odd = begin_cue_write(&x->first_cue);
        put_field(x->first_cue.buffer, static_cast<char *>(nullptr));
        put_field(x->first_cue.count, int32_t{0});
        end_cue_write(&x->first_cue, odd, 0);
        t_freebytes(buffer, x->first_cue.buffer_size);
    }
}

// [any thread]
void cuedex_assist(void *, void *, int32_t kind, int32_t index, char *text) {
    if (text == nullptr || index != 0) return;
    if (kind == 1)
        std::strcpy(text, "open Opens File, preload Defines Cue");
    else if (kind == 2)
        std::strcpy(text, "Cue Reporting");
}

// "embed" runs on whatever thread delivers it, and "save" may read the flag
// on another, so flags is only ever touched atomically. Relaxed is enough:
// the bit publishes no other data.
// [any thread]
void cuedex_embed(void *xv, int32_t flag) {
    std::atomic_ref<int32_t> flags(static_cast<cuedex *>(xv)->flags);
    if (flag != 0)
        flags.fetch_or(CUEDEX_EMBED, std::memory_order_relaxed);
    else
        flags.fetch_and(~CUEDEX_EMBED, std::memory_order_relaxed);
}
