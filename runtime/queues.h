// Inside the runtime: the main queue and the count of pending work, which
// are the host core's (runtime/core/work.h); this is cuehost's side of them.
#pragma once

#include <functional>

namespace rt::detail {

// Queues fn to run on the main thread when it next runs its queue. With an
// owner (an object), the item is dropped when the owner is freed first, and
// is not queued at all when the owner is an object freed already. False
// (and fn is dropped) when there is no memory for the item; never throws.
// [any thread]
bool post_main(void *owner, std::function<void()> fn) noexcept;

// Drops the queued items of the owner (its record is about to go).
void drop_main_items(const void *owner);

// The items queued for the owner while it was being made now belong to the
// handle it was given.
void adopt_main_items(const void *owner, int handle);

// Between rt::start and rt::stop. [any thread]
bool started();

}  // namespace rt::detail
