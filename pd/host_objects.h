// Inside the adapter's host side: the object being served, for the services
// that need to know whose patch a call comes from.
#pragma once

#include <functional>

namespace cdx {

// The Pure Data object of the host object whose routine is running (a
// message, a deferred call, its creation), or null.
void *current_wrapper();
void *current_host();
// fn(arg), run with x as the object being served.
void run_serving(void *x, void (*fn)(void *), void *arg);

// The host core's owners are the adapter's objects: the owner's handle
// (> 0), or < 0 when it is no live object here (on Pure Data an object is
// known from newobject on, so none is ever being made unknown). [any thread]
int owner_handle(const void *owner);
// Whether the owner queued with that handle is still there. [Pure Data's thread]
bool owner_alive(const void *owner, int handle);

void note_dsp_state(bool on);

}  // namespace cdx
