// "print", "cuedump", "cuereport" and "save": the cue list as console lines,
// outlet messages and lines of the host document. Only cues of the list
// appear; cue 1 never does.
#include "report/report.h"

#include <atomic>
#include <limits>

#include "core/class_state.h"

namespace {

// [any thread]
host_atom long_atom(int32_t v) {
    host_atom a{};
    a.a_type = ATOM_LONG;
    a.a_w.w_long = v;
    return a;
}

// [any thread]
host_atom float_atom(float v) {
    host_atom a{};
    a.a_type = ATOM_FLOAT;
    a.a_w.w_float = v;
    return a;
}

// [any thread]
host_atom symbol_atom(host_symbol *s) {
    host_atom a{};
    a.a_type = ATOM_SYMBOL;
    a.a_w.w_sym = s;
    return a;
}

// factor narrowed to the 32-bit real the atoms carry; a factor beyond the
// 32-bit range is the infinity of its sign rather than an undefined
// conversion (a cue list of another class may hold any double). [any thread]
float factor32(double v) {
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// The six values that stand for one cue, from out[0] on. [any thread]
void cue_values(const cue_record *c, host_atom *out) {
    out[0] = long_atom(c->number);
    out[1] = symbol_atom(c->file != nullptr ? c->file->name : g_cuedex.s_none);
    out[2] = float_atom(c->start_ms);
    out[3] = float_atom(c->end_ms);
    out[4] = long_atom(c->back_flag);
    out[5] = float_atom(factor32(c->factor));
}

}  // namespace

// [any thread]: runs on the thread that delivers the message.
void cuedex_print(void *xv) {
    auto *x = static_cast<cuedex *>(xv);
    post("cuedex~ %s cues:", x->name->s_name);
    for (const cue_record *c = x->cues; c != nullptr; c = c->next) {
        const char *file = c->file != nullptr ? c->file->name->s_name : "none";
        post("  %ld %s start %.2f end %.2f", static_cast<long>(c->number), file,
             static_cast<double>(c->start_ms), static_cast<double>(c->end_ms));
    }
}

// [any thread]: runs on the thread that delivers the message.
void cuedex_cuedump(void *xv) {
    auto *x = static_cast<cuedex *>(xv);
    for (const cue_record *c = x->cues; c != nullptr; c = c->next) {
        host_atom values[6];
        cue_values(c, values);
        outlet_anything(x->outlet, g_cuedex.s_cue, 6, values);
    }
}

void cuereport(void *xv, int32_t flag, cue_record *cue, int32_t) {
    if (cue == nullptr) return;
    auto *x = static_cast<cuedex *>(xv);
    host_symbol *selector = flag != 0 ? g_cuedex.s_preload_error : g_cuedex.s_preload;
    host_atom values[6];
    cue_values(cue, values);
    outlet_anything(x->outlet, selector, 6, values);
}

void cuedex_save(void *xv, host_binbuf *b) {
    auto *x = static_cast<cuedex *>(xv);
    binbuf_vinsert(b, "sssl", gensym("#N"), gensym("cuedex~"), x->name, x->buffer_arg);
    const int32_t flags = std::atomic_ref<int32_t>(x->flags).load(std::memory_order_relaxed);
    if ((flags & CUEDEX_EMBED) == 0) return;

    host_symbol *hash_x = gensym("#X");
    host_symbol *preload = gensym("preload");
    for (const cue_record *c = x->cues; c != nullptr; c = c->next) {
        // A cue with no file yet is left out: reloaded as "none" its preload
        // would look for a sound file of that name, and it has no region to
        // give back anyway (its first load never came in).
        if (c->file == nullptr) continue;
        host_atom line[8];
        line[0] = symbol_atom(hash_x);
        line[1] = symbol_atom(preload);
        cue_values(c, line + 2);
        binbuf_insert(b, nullptr, 8, line);
    }
    binbuf_vinsert(b, "ssl", hash_x, gensym("embed"), static_cast<int32_t>(1));
}
