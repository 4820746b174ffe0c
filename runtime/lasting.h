// A state that lives as long as the process and is made without the heap:
// built in static storage on first use, never destroyed (threads may still
// use it while the program ends). Its first use may come from any thread, in
// a path that must not fail for want of memory, so none is asked for here.
#pragma once

#include <new>

namespace rt::detail {

// [any thread]
template <class T>
T &lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *made = new (storage) T;
    return *made;
}

}  // namespace rt::detail
