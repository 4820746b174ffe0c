// Inside the adapter's host side: the object being served, for the services
// that need to know whose patch a call comes from.
#pragma once

#include <functional>

namespace cdx {

// The Pure Data object of the host object whose routine is running (a
// message, a deferred call, its creation), or null.
void *current_wrapper();
void *current_host();
// The work, run with x as the object being served.
std::function<void()> with_current(void *x, std::function<void()> work);

void note_dsp_state(bool on);

}  // namespace cdx
