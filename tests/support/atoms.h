// Atoms as the tests write them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

// a_type says which member of a_w holds the value, so the tag and the member set must be changed
// together.
inline host_atom long_atom(int32_t v) {
    host_atom a{};
    a.a_type = ATOM_LONG;
    a.a_w.w_long = v;
    return a;
}

inline host_atom float_atom(float v) {
    host_atom a{};
    a.a_type = ATOM_FLOAT;
    a.a_w.w_float = v;
    return a;
}

inline host_atom symbol_atom(const std::string &text) {
    host_atom a{};
    a.a_type = ATOM_SYMBOL;
    a.a_w.w_sym = gensym(text.c_str());
    return a;
}
