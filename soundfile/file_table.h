// The file table of an object: its open sound files, newest first, one entry
// per name symbol, shared by all cues that use the file.
#pragma once

#include <cstdint>

#include "core/records.h"

// The first entry whose name is the symbol, or null.
file_entry *lookup_file(cuedex *x, host_symbol *name);

// "sfilenew": the entry for the file, found in the table or opened and linked
// in at the head; null (after the table's console lines) when it cannot.
file_entry *sfilenew(void *x, host_symbol *name, int32_t path, int32_t count,
                     const uint32_t *types);

// "unrefer": the cue no longer uses the file; closes and releases it unless
// another cue of the list or the current file keeps it.
void unrefer(void *x, cue_record *cue, file_entry *file);

// Takes the entry out of the table if it is there (searched by pointer) and
// retires it (pending_loads.h). True when it was there.
bool remove_entry(cuedex *x, file_entry *entry);
// Takes the entry out of the table without closing or releasing it; false
// when it is not there.
bool unlink_entry(cuedex *x, file_entry *entry);
