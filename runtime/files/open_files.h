// The count of open asynchronous handles, data forks and resource forks, and
// the reference numbers of the classic calls (positive 16-bit words shared by
// data forks and resource files, so that no two open forks share one).
#pragma once

#include <cstdint>

namespace rt::files {

void count_open();     // [any thread]
void count_closed();   // [any thread]

// A free reference in 1..32767, or 0 when all are taken. [main thread]
int16_t take_refnum();
void give_refnum(int16_t refnum);   // [main thread]

// Read permission only: 0 (whatever is allowed) or 1 (read). The host opens
// nothing for writing, so anything else is refused as a bad argument.
inline bool read_permission(int32_t permission) { return permission == 0 || permission == 1; }

// Opens the regular file that the name stands for under the path word, for
// reading: 0 and the descriptor in fd, or -50 (bad name or permission), -43
// (no such file, or not a regular file) or the error of the open. [main thread]
int16_t open_for_reading(const char *name, int32_t path, int32_t permission, int &fd);

}  // namespace rt::files
