// Inside the runtime: calling a registered routine with atoms, by its
// argument codes.
//
// The atoms are first matched against the codes (match_arguments), which
// gives one value per typed code; the call then goes through the exact
// function-pointer type that the codes describe: for n typed arguments, each
// a long (int32_t) or a symbol (host_symbol *), a table holds one routine per
// combination, made from a template, that casts the registered routine back
// to `void (*)(void *, A1, ..., An)` (messages) or `void *(*)(A1, ..., An)`
// (creation routines). No call goes through a type other than the one the
// routine was written with.
#pragma once

#include <string>

#include "runtime/class_table.h"

namespace rt::detail {

struct arg_value {
    int32_t l = 0;
    host_symbol *s = nullptr;
};

// Matches the atoms against the signature's codes. False, with *err set to
// what was expected, when a required long is missing, an atom is of the
// wrong kind (a float is never a long), or there are atoms left over.
bool match_arguments(const signature &sig, int argc, const host_atom *argv,
                     arg_value (&out)[max_typed], std::string *err);

// The calls themselves, after a successful match. A list routine gets a
// copy of the atoms that it may change; when there is no memory for the copy
// the routine is not called, and call_message gives false, call_create null
// with *no_memory set.
bool call_message(method fn, const signature &sig, void *x, host_symbol *selector, int argc,
                  const host_atom *argv, const arg_value (&values)[max_typed]);
void *call_create(method fn, const signature &sig, host_symbol *class_name, int argc,
                  const host_atom *argv, const arg_value (&values)[max_typed], bool *no_memory);

}  // namespace rt::detail
