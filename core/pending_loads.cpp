// The pending-load book (pending_loads.h).
#include "core/pending_loads.h"

#include "core/flat_map.h"

namespace {

// Keeps one line per cue or file entry, found by hashing the record's address; the record itself
// is not read here. book_accept raises the counts of a cue and its entry together, and book_take
// lowers one count and erases the line at zero. Release bits and the newest request live in that
// line and vanish with it, so lookups treat an absent line as zero or null.
struct address_hash {
    uint64_t operator()(const void *p) const { return mix64(reinterpret_cast<uintptr_t>(p)); }
};

flat_map<const void *, load_book_line, address_hash> &book() {
    static flat_map<const void *, load_book_line, address_hash> b;
    return b;
}

load_book_line *line_of(const void *record) { return book().find(record); }

}  // namespace

const load_book_line *book_line(const void *record) { return line_of(record); }

int32_t book_pending(const void *record) {
    const load_book_line *l = line_of(record);
    return l != nullptr ? l->pending : 0;
}

int32_t book_release(const void *record) {
    const load_book_line *l = line_of(record);
    return l != nullptr ? l->release : 0;
}

// Bits are merged into those already set; it doesn't create a line, since one with count 0 would
// outlast its record.
void book_set_release(const void *record, int32_t bits) {
    if (load_book_line *l = line_of(record)) l->release |= bits;
}

void book_clear_release(const void *record, int32_t bits) {
    if (load_book_line *l = line_of(record)) l->release &= ~bits;
}

bool book_accept(cue_record *cue, file_entry *entry, const load_request *request,
                 const load_request **superseded) {
    *superseded = nullptr;
    const load_book_line blank{0, 0, nullptr};
    const bool cue_was_in = line_of(cue) != nullptr;
    load_book_line *c = book().insert(cue, blank);
    if (c == nullptr) return false;
    load_book_line *e = book().insert(entry, blank);
    if (e == nullptr) {
        // Only a line made by this call is removed; an older one still counts earlier loads.
        if (!cue_was_in) book().erase(cue);
        return false;
    }
    // The second insert may have moved the table: the cue's line anew.
    c = line_of(cue);
    *superseded = c->newest;
    ++c->pending;
    c->newest = request;
    ++e->pending;
    return true;
}

// Leaves newest alone, so this load supersedes nothing.
bool book_add(const void *record) {
    load_book_line *l = book().insert(record, {0, 0, nullptr});
    if (l == nullptr) return false;
    ++l->pending;
    return true;
}

bool book_is_newest(const cue_record *cue, const load_request *request) {
    const load_book_line *l = line_of(cue);
    return l != nullptr && l->newest == request;
}

void book_newest_done(const cue_record *cue, const load_request *request) {
    load_book_line *l = line_of(cue);
    // If B was accepted after A, finishing A leaves B as newest.
    if (l != nullptr && l->newest == request) l->newest = nullptr;
}

load_book_line book_take(const void *record) {
    load_book_line *l = line_of(record);
    if (l == nullptr) return {0, 0, nullptr};
    if (l->pending > 0) --l->pending;
    // Copied before the erase, so the caller still gets the release bits when the count goes from
    // 1 to 0.
    const load_book_line out = *l;
    if (out.pending == 0) book().erase(record);
    return out;
}

size_t book_size() { return book().size(); }
