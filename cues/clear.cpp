// Taking cues out of a list and closing files: remove_cue, "clear" and
// "fclose".
//
// Loads may still be in flight while this runs. Nothing here waits for them
// or looks at `loading`: a cue or an entry that a pending load names is
// unlinked at once and retired (core/pending_loads.h), and that load's
// install gives back what is left.
#include "cues/clear.h"

#include "core/shared_words.h"

#include "core/class_state.h"
#include "core/cue_index.h"
#include "core/pending_loads.h"
#include "core/private_methods.h"
#include "core/release.h"
#include "soundfile/file_table.h"

void remove_cue(void *x, cue_record *cue) {
    if (cue == nullptr) return;
    cue_record *head = method_of<getcues_fn>(x, g_cuedex.s_getcues)(x);
    if (head == nullptr) return;

    cue_record *before = nullptr;
    cue_record *c = head;
    while (c != nullptr && c != cue) {
        before = c;
        c = c->next;
    }
    if (c == nullptr) return;

    note_list_change(static_cast<cuedex *>(x));
    if (before != nullptr)
        set_next(before, cue->next);
    else
        method_of<setcues_fn>(x, g_cuedex.s_setcues)(x, cue->next);
    index_cue_unlinked(x, cue, head);

    // Out of the list already, so the cue no longer counts as a user of its
    // file.
    method_of<unrefer_fn>(x, g_cuedex.s_unrefer)(x, cue, cue->file);

    set_next(cue, nullptr);
    retire_cue(cue);
}

// [any thread]
void clear_message(void *x, host_symbol *s, int16_t argc, host_atom *argv) {
    defer(x, clear_body, s, argc, argv);
}

void clear_body(void *xv, host_symbol *, int16_t argc, host_atom *argv) {
    auto *x = static_cast<cuedex *>(xv);
    if (sys_getdspstate() != 0) {
        error("cuedex~: clear requires audio off");
        return;
    }
    if (argc <= 0) {
        free_all_cues(x);
        close_all_files(x, false);
        return;
    }
    if (argv == nullptr) return;
    for (int i = 0; i < argc; ++i) {
        if (argv[i].a_type != ATOM_LONG) continue;
        if (cue_record *c = indexed_cue(x, argv[i].a_w.w_long)) remove_cue(x, c);
    }
}

// [any thread]
void fclose_message(void *x, host_symbol *name) {
    defer(x, fclose_body, name, 0, nullptr);
}

void fclose_body(void *xv, host_symbol *name, int16_t, host_atom *) {
    auto *x = static_cast<cuedex *>(xv);
    if (sys_getdspstate() != 0) {
        error("cuedex~: fclose requires audio off");
        return;
    }
    if (name == nullptr) name = g_cuedex.s_empty;
    if (name == g_cuedex.s_empty && x->current != nullptr) name = x->current->name;

    file_entry *entry = lookup_file(x, name);
    if (entry == nullptr) {
        error("cuedex~: no open file %s", name->s_name);
        return;
    }
    close_file(x, entry);
}

void close_file(cuedex *x, file_entry *entry) {
    // The entry leaves the table (and stops being current, and cue 1 stops
    // naming it) before any cue that uses it is removed, so no removal's
    // "unrefer" can release it: it stays alive, and every comparison with it
    // below is with a live entry. Only once no cue names it is it retired,
    // which closes it for good (or, with loads pending, leaves that to the
    // last of them).
    if (x->current == entry) {
        note_list_change(x);
        set_current(x, nullptr);
        const uint32_t odd = begin_cue_write(&x->first_cue);
        put_field(x->first_cue.file, static_cast<file_entry *>(nullptr));
        end_cue_write(&x->first_cue, odd, 0);
    }
    const bool was_in_table = unlink_entry(x, entry);
    for (cue_record *c = x->cues, *next = nullptr; c != nullptr; c = next) {
        next = c->next;
        if (c->file == entry) remove_cue(x, c);
    }
    if (was_in_table) retire_entry(entry);
}
