// Allocations that failed inside a host service. The service returns its
// failure to its caller; this records that it happened, so that work made of
// many calls (a class's registration, a document being saved) can tell that
// a part of it is missing and refuse the whole.
#pragma once

#include <cstdint>

namespace rt::detail {

// Counts the failure and shows "error: out of memory for WHAT" on the
// console when that can be done without memory (WHAT is short and fixed).
// Never throws. [any thread]
void note_memory_failure(const char *what) noexcept;

// How many failures were noted so far. [any thread]
int64_t memory_failure_count() noexcept;

}  // namespace rt::detail
