// The read every asynchronous handle ends in, shared by the hosts that read
// sound files (cuehost's runtime and the Pure Data adapter).
#pragma once

#include <cstdint>

#include "host/files.h"

namespace rt::files {

// Reads count bytes at position into buffer, going on after short reads and
// interruptions: 0, -39 when the file ends first, -36 on an error.
// [any thread]
int32_t read_at(int fd, char *buffer, int32_t count, int32_t position);

// True when the record asks for a read that can be made: a count and a
// position that are not negative, and a buffer unless the count is 0.
// [any thread]
bool valid_read(const async_params *p);

}  // namespace rt::files
