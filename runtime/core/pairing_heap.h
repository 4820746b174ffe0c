// An intrusive pairing heap: the timer heap's calls and each device queue's
// jobs. A record of type T has `child` and `sibling` links of its own, so
// putting one in never needs memory; before(a, b) orders them. Adding is
// constant time, taking the first is logarithmic on the whole.
#pragma once

#include <utility>

namespace rt::core {

template <class T, bool (*before)(const T *, const T *)>
struct pairing_heap {
    // The heap of both.
    static T *meld(T *a, T *b) {
        if (!a) return b;
        if (!b) return a;
        if (before(b, a)) std::swap(a, b);
        b->sibling = a->child;
        a->child = b;
        return a;
    }

    // The heap without its root: the root's children paired left to right,
    // then melded right to left.
    static T *pop_root(T *root) {
        T *list = root->child;
        root->child = nullptr;
        T *pairs = nullptr;
        while (list) {
            T *a = list;
            T *b = a->sibling;
            list = b ? b->sibling : nullptr;
            a->sibling = nullptr;
            if (b) b->sibling = nullptr;
            T *m = meld(a, b);
            m->sibling = pairs;
            pairs = m;
        }
        T *result = nullptr;
        while (pairs) {
            T *next = pairs->sibling;
            pairs->sibling = nullptr;
            result = meld(result, pairs);
            pairs = next;
        }
        return result;
    }
};

}  // namespace rt::core
