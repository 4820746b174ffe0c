// Inside the runtime: the registry of live objects.
#pragma once

namespace rt::detail {

// Frees every live object, newest first (rt::stop).
void free_all_objects();
// Handle numbers start again at 1 (a new run of the runtime), and the
// records kept since their objects were freed are given back.
void reset_handles();

// What a call queued for x belongs to: x's handle while it is live; 0 while it
// is being made, or for a pointer that never was an object; -1 when x is an
// object already freed, whose calls are dropped. [any thread]
int queue_owner(const void *x);

}  // namespace rt::detail
