// The file table: one entry per name symbol, newest first, shared by all the
// cues of an object that use the file.
#include "soundfile/file_table.h"

#include <cstring>

#include "core/cue_index.h"
#include "core/pending_loads.h"
#include "core/release.h"
#include "host/fourcc.h"
#include "soundfile/readers.h"

namespace {

// A name that does not fit the host's name buffer is refused, never cut
// short: the first 255 characters may well be another file's name.
bool fits_name_buffer(const host_symbol *name) {
    return std::strlen(name->s_name) < HOST_NAME_BUFFER;
}

bool in_table(const cuedex *x, const file_entry *entry) {
    for (const file_entry *f = x->files; f != nullptr; f = f->next)
        if (f == entry) return true;
    return false;
}

}  // namespace

file_entry *lookup_file(cuedex *x, host_symbol *name) { return indexed_file(x, name); }

file_entry *sfilenew(void *xv, host_symbol *name, int32_t path, int32_t count,
                     const uint32_t *types) {
    auto *x = static_cast<cuedex *>(xv);
    if (x == nullptr || name == nullptr) return nullptr;
    if (file_entry *found = lookup_file(x, name)) return found;

    host_symbol *file_name = name;
    uint32_t type = 0;
    if ((path & 0xFFFF) == 0) {
        if (count <= 0 || types == nullptr) return nullptr;
        if (!fits_name_buffer(name)) {
            error("cuedex~: can't find file %s", name->s_name);
            return nullptr;
        }
        char buffer[HOST_NAME_BUFFER];
        std::strcpy(buffer, name->s_name);
        if (static_cast<int16_t>(locatefile_extended(buffer, &path, &type, types, count)) != 0) {
            error("cuedex~: can't find file %s", name->s_name);
            return nullptr;
        }
        buffer[HOST_NAME_BUFFER - 1] = '\0';  // whatever the host left in it
        file_name = gensym(buffer);
        if (file_entry *found = lookup_file(x, file_name)) return found;
    } else {
        type = (count == 1 && types != nullptr) ? types[0] : 0;
    }

    auto *entry = reinterpret_cast<file_entry *>(getbytes(static_cast<int32_t>(sizeof(file_entry))));
    if (entry == nullptr) {
        // Reported, unlike the other silent nulls: every caller takes a null
        // to mean that the table has said why.
        error("cuedex~: out of memory opening %s", file_name->s_name);
        return nullptr;
    }
    std::memset(entry, 0, sizeof *entry);

    int32_t result;
    const char *failure;
    switch (type) {
    case fourcc("AIFF"):
    case fourcc("AIFC"):
        result = open_standard_file(entry, file_name, path, fourcc("AIFF"));
        failure = "cuedex~: can't open aiff file %s";
        break;
    case fourcc("Sd2f"):
        result = open_sd2_file(entry, file_name, path);
        failure = "cuedex~: can't open sd2 file %s";
        break;
    case fourcc("NxTS"):
    case fourcc("ULAW"):
        result = open_standard_file(entry, file_name, path, fourcc("ULAW"));
        failure = "cuedex~: can't open NeXT/Sun file %s";
        break;
    case fourcc("WAVE"):
    case fourcc(".WAV"):
        result = open_standard_file(entry, file_name, path, fourcc("WAVE"));
        failure = "cuedex~: can't open wave file %s";
        break;
    default:
        error("cuedex~: unrecognized file type %s", file_name->s_name);
        release_entry(entry);
        return nullptr;
    }
    if (result != 0) {
        error(failure, file_name->s_name);
        release_entry(entry);
        return nullptr;
    }
    file_entry *old_head = x->files;
    entry->next = old_head;
    x->files = entry;
    index_file_linked(x, entry, old_head);
    return entry;
}

bool unlink_entry(cuedex *x, file_entry *entry) {
    file_entry *const old_head = x->files;
    file_entry *before = nullptr;
    for (file_entry *f = x->files; f != nullptr; before = f, f = f->next) {
        if (f != entry) continue;
        if (before != nullptr)
            before->next = f->next;
        else
            x->files = f->next;
        f->next = nullptr;
        index_file_unlinked(x, entry, old_head);
        return true;
    }
    return false;
}

bool remove_entry(cuedex *x, file_entry *entry) {
    if (!unlink_entry(x, entry)) return false;
    retire_entry(entry);
    return true;
}

void unrefer(void *xv, cue_record *cue, file_entry *file) {
    auto *x = static_cast<cuedex *>(xv);
    if (x == nullptr || cue == nullptr || file == nullptr) return;
    // The cheap tests first: the walk of the list is the costly one.
    if (file == x->current) return;
    if (!in_table(x, file)) return;
    for (const cue_record *c = x->cues; c != nullptr; c = c->next)
        if (c != cue && c->file == file) return;
    if (book_pending(file) > 0) {
        // Closing now would pull the handle from under a read. The last
        // install on the entry calls "unrefer" again, which tests anew: that
        // install may itself have made a cue use the file.
        book_set_release(file, RELEASE_WANTED);
        return;
    }
    remove_entry(x, file);
}
