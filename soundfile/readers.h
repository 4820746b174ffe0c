// The header readers: they fill a fresh entry and open the file for
// asynchronous reading. 0, or a nonzero error.
#pragma once

#include <cstdint>

#include "core/records.h"

// type: "AIFF", "ULAW" or "WAVE".
int32_t open_standard_file(file_entry *entry, host_symbol *name, int32_t path, uint32_t type);
int32_t open_sd2_file(file_entry *entry, host_symbol *name, int32_t path);
