// The cue and file index (cue_index.h).
#include "core/cue_index.h"

#include <atomic>
#include <new>

#include "core/class_state.h"
#include "core/flat_map.h"
#include "core/private_methods.h"

namespace {

struct number_hash {
    uint64_t operator()(int32_t n) const { return mix64(static_cast<uint32_t>(n)); }
};
struct symbol_hash {
    // Hashes the address, not the text: two names match only when they are the same symbol.
    uint64_t operator()(const host_symbol *s) const { return mix64(reinterpret_cast<uintptr_t>(s)); }
};
struct address_hash {
    uint64_t operator()(const void *p) const { return mix64(reinterpret_cast<uintptr_t>(p)); }
};

// What is indexed of one object. `complete` says the map holds every cue of
// the list whose head is cue_head (and likewise for files); anything else
// means the next lookup builds the map anew.
struct owner_index {
    flat_map<int32_t, cue_record *, number_hash> cues;
    cue_record *cue_head = nullptr;
    bool cues_complete = false;
    // Stays set until the map is rebuilt or the list cleared, since unlinking one cue does not
    // tell whether another pair remains.
    bool cue_duplicates = false;  // some number is on more than one cue
    flat_map<const host_symbol *, file_entry *, symbol_hash> files;
    file_entry *file_head = nullptr;
    bool files_complete = false;
    bool file_duplicates = false;
};

// Holds pointers because flat_map takes only trivially copyable values and moves its slots when it
// grows or erases; an owner_index stays where it was allocated until index_forget deletes it.
flat_map<const void *, owner_index *, address_hash> &owners() {
    static flat_map<const void *, owner_index *, address_hash> o;
    return o;
}

bool is_own_object(const void *x) {
    return x != nullptr && g_cuedex.cls != nullptr &&
           static_cast<const host_object *>(x)->o_class == g_cuedex.cls;
}

// Never creates an index, so link and unlink calls for an object that was never looked up do no
// indexing work.
owner_index *existing(const void *x) {
    owner_index **found = owners().find(x);
    return found != nullptr ? *found : nullptr;
}

owner_index *index_of(const void *x) {
    if (owner_index *ix = existing(x)) return ix;
    auto *ix = new (std::nothrow) owner_index;
    if (ix == nullptr) return nullptr;
    // Without a slot in the table nothing would own the new index, so it is freed and the caller
    // walks instead.
    if (owners().insert(x, ix) == nullptr) {
        delete ix;
        return nullptr;
    }
    return ix;
}

cue_record *head_of(cuedex *x) {
    // Pairs with the release store in setcues, so the cue behind the head is seen whole.
    return std::atomic_ref<cue_record *>(x->cues).load(std::memory_order_acquire);
}

cue_record *walk_for(cue_record *c, int32_t number) {
    while (c != nullptr && c->number != number) c = next_cue(c);
    return c;
}

// One walk of the list fills the map; false when memory ran out (the map is
// then left incomplete).
bool rebuild_cues(owner_index &ix, cue_record *head) {
    ix.cues.clear();
    ix.cue_head = head;
    ix.cues_complete = false;
    ix.cue_duplicates = false;
    for (cue_record *c = head; c != nullptr; c = next_cue(c)) {
        // The first cue with a number wins, as in a walk. For a list numbered 5, 7, 5 the map ends
        // with two entries, and 5 leads to the head.
        if (ix.cues.find(c->number) != nullptr) {
            ix.cue_duplicates = true;
            continue;
        }
        if (ix.cues.insert(c->number, c) == nullptr) {
            ix.cues.clear();
            return false;
        }
    }
    ix.cues_complete = true;
    return true;
}

bool rebuild_files(owner_index &ix, file_entry *head) {
    ix.files.clear();
    ix.file_head = head;
    ix.files_complete = false;
    ix.file_duplicates = false;
    for (file_entry *f = head; f != nullptr; f = f->next) {
        if (ix.files.find(f->name) != nullptr) {
            ix.file_duplicates = true;
            continue;
        }
        if (ix.files.insert(f->name, f) == nullptr) {
            ix.files.clear();
            return false;
        }
    }
    ix.files_complete = true;
    return true;
}

}  // namespace

// Gives the same answer by map or by walk; running out of memory costs only time.
cue_record *indexed_cue(void *owner, int32_t number) {
    if (!is_own_object(owner))
        return walk_for(method_of<getcues_fn>(owner, g_cuedex.s_getcues)(owner), number);
    cuedex *x = static_cast<cuedex *>(owner);
    cue_record *head = head_of(x);
    owner_index *ix = index_of(owner);
    if (ix == nullptr) return walk_for(head, number);
    // A head that differs from the remembered one means the list changed without the index being
    // told.
    if ((!ix->cues_complete || ix->cue_head != head) && !rebuild_cues(*ix, head)) return walk_for(head, number);
    cue_record **found = ix->cues.find(number);
    // The map is complete here, so a miss means that no cue has the number and no walk is needed.
    return found != nullptr ? *found : nullptr;
}

// Call it after the new head is stored: the list's head is compared with the cue, and a mismatch
// drops the map until the next lookup.
void index_cue_linked(void *owner, cue_record *cue, cue_record *old_head) {
    owner_index *ix = is_own_object(owner) ? existing(owner) : nullptr;
    if (ix == nullptr || !ix->cues_complete) return;
    if (ix->cue_head != old_head || head_of(static_cast<cuedex *>(owner)) != cue) {
        ix->cues_complete = false;
        return;
    }
    ix->cue_head = cue;
    // A number already there belongs to a cue further on; the new head is
    // found first.
    if (cue_record **there = ix->cues.find(cue->number)) {
        *there = cue;
        // With 7 already on cue A, linking B as 7 makes the map answer B. A is then only in the
        // list, which is why the flag must be set.
        ix->cue_duplicates = true;
    } else if (ix->cues.insert(cue->number, cue) == nullptr)
        ix->cues_complete = false;
}

// Call it once the list's head is up to date but before the cue is freed, as its number is read
// here.
void index_cue_unlinked(void *owner, cue_record *cue, cue_record *old_head) {
    owner_index *ix = is_own_object(owner) ? existing(owner) : nullptr;
    if (ix == nullptr || !ix->cues_complete) return;
    cue_record **there = ix->cues.find(cue->number);
    // Unlinking the later of two cues with one number also lands here, because the map holds the
    // earlier one.
    if (ix->cue_head != old_head || there == nullptr || *there != cue) {
        ix->cues_complete = false;
        return;
    }
    ix->cues.erase(cue->number);
    // Unlinking the head makes the next cue the head; unlinking one further on leaves the head as
    // it was.
    ix->cue_head = head_of(static_cast<cuedex *>(owner));
    // Another cue of that number further on would now be the one found:
    // the next lookup builds the map anew.
    if (ix->cue_duplicates) ix->cues_complete = false;
}

void index_cues_cleared(void *owner) {
    owner_index *ix = is_own_object(owner) ? existing(owner) : nullptr;
    if (ix == nullptr) return;
    ix->cues.clear();
    ix->cue_head = nullptr;
    ix->cue_duplicates = false;
    // An empty map describes an empty list exactly, so no rebuild is needed; if the list still has
    // a head, the next lookup rebuilds.
    ix->cues_complete = head_of(static_cast<cuedex *>(owner)) == nullptr;
}

file_entry *indexed_file(cuedex *x, host_symbol *name) {
    // Shared by the three cases without a usable index; it also returns the first match from the
    // head.
    auto walk = [&]() -> file_entry * {
        for (file_entry *f = x->files; f != nullptr; f = f->next)
            if (f->name == name) return f;
        return nullptr;
    };
    if (!is_own_object(x)) return walk();
    owner_index *ix = index_of(x);
    if (ix == nullptr) return walk();
    if ((!ix->files_complete || ix->file_head != x->files) && !rebuild_files(*ix, x->files)) return walk();
    file_entry **found = ix->files.find(name);
    return found != nullptr ? *found : nullptr;
}

// Works like index_cue_linked: x->files must already be the entry, and the newest entry takes over
// a name already in the map.
void index_file_linked(cuedex *x, file_entry *entry, file_entry *old_head) {
    owner_index *ix = is_own_object(x) ? existing(x) : nullptr;
    if (ix == nullptr || !ix->files_complete) return;
    if (ix->file_head != old_head || x->files != entry) {
        ix->files_complete = false;
        return;
    }
    ix->file_head = entry;
    if (file_entry **there = ix->files.find(entry->name)) {
        *there = entry;
        ix->file_duplicates = true;
    } else if (ix->files.insert(entry->name, entry) == nullptr)
        ix->files_complete = false;
}

// The entry must still be readable and x->files already updated, since both are read here.
void index_file_unlinked(cuedex *x, file_entry *entry, file_entry *old_head) {
    owner_index *ix = is_own_object(x) ? existing(x) : nullptr;
    if (ix == nullptr || !ix->files_complete) return;
    file_entry **there = ix->files.find(entry->name);
    if (ix->file_head != old_head || there == nullptr || *there != entry) {
        ix->files_complete = false;
        return;
    }
    ix->files.erase(entry->name);
    ix->file_head = x->files;
    // An older entry with the same name may still be in the table but not in the map, so the map
    // cannot be relied on for a miss.
    if (ix->file_duplicates) ix->files_complete = false;
}

void index_files_reset(cuedex *x) {
    owner_index *ix = is_own_object(x) ? existing(x) : nullptr;
    // Old pointers may stay in the map, but no lookup or update reads them while the flag is
    // false, and a rebuild clears them first.
    if (ix != nullptr) ix->files_complete = false;
}

// Uses the owner only as an address. It has to run before that address can be reused, or a new
// object there would inherit this index.
void index_forget(void *owner) {
    owner_index *ix = existing(owner);
    if (ix == nullptr) return;
    owners().erase(owner);
    delete ix;
}
