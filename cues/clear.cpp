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

    if (before != nullptr)
        set_next(before, cue->next);
    else
        method_of<setcues_fn>(x, g_cuedex.s_setcues)(x, cue->next);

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
        cue_record *c = x->cues;
        while (c != nullptr && c->number != argv[i].a_w.w_long) c = c->next;
        if (c != nullptr) remove_cue(x, c);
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
    for (cue_record *c = x->cues, *next = nullptr; c != nullptr; c = next) {
        next = c->next;
        if (c->file == entry) remove_cue(x, c);
    }

    // When cues used the entry and it is not current, the last removal's
    // "unrefer" has taken it out already (or, with loads pending on it, left
    // it in the table for later); remove_entry finds it only in the second
    // case and retires it, which closes it for good. The first cue lets go
    // of a current entry before it is released, so that a player never finds
    // cue 1 on a released entry.
    if (x->current == entry) {
        x->current = nullptr;
        x->first_cue.file = nullptr;
    }
    remove_entry(x, entry);
}
