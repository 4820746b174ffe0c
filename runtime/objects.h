// Inside the runtime: the registry of live objects.
#pragma once

namespace rt::detail {

// Frees every live object, newest first (rt::stop).
void free_all_objects();
// Handle numbers start again at 1 (a new run of the runtime).
void reset_handles();

}  // namespace rt::detail
