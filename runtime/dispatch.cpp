/*
 * Calls routines stored as untyped method pointers with arguments that arrive as atoms.
 * match_arguments checks the atoms and fills one arg_value per code; call_message or call_create
 * then picks a table entry, with the number of codes as the row and a bit mask of the symbol
 * arguments as the column. List signatures bypass the tables: matching only bounds their count,
 * and the routine works on a copy of the atoms. The calls check nothing again, so the values must
 * come from a successful match against the same signature.
 */
#include "runtime/dispatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt::detail {
namespace {

// Bit i of a mask set: argument i is a symbol; clear: a long.
template <unsigned Mask, size_t I>
using arg_t = std::conditional_t<((Mask >> I) & 1u) != 0, host_symbol *, int32_t>;

// Reads the one field that match_arguments filled for this kind of argument; the other holds only
// 0 or null.
template <typename T>
T value_as(const arg_value &v) {
    if constexpr (std::is_same_v<T, int32_t>) return v.l;
    else return v.s;
}

// Rebuilds the routine's type from the mask: Mask 2 with two indices gives void (*)(void *,
// int32_t, host_symbol *), called with v[0].l and v[1].s.
template <unsigned Mask, size_t... I>
void message_call(method fn, void *x, const arg_value *v, std::index_sequence<I...>) {
    using fn_t = void (*)(void *, arg_t<Mask, I>...);
    reinterpret_cast<fn_t>(fn)(x, value_as<arg_t<Mask, I>>(v[I])...);
}

template <unsigned Mask, size_t... I>
void *create_call(method fn, const arg_value *v, std::index_sequence<I...>) {
    using fn_t = void *(*)(arg_t<Mask, I>...);
    return reinterpret_cast<fn_t>(fn)(value_as<arg_t<Mask, I>>(v[I])...);
}

using message_invoker = void (*)(method, void *, const arg_value *);
using create_invoker = void *(*)(method, const arg_value *);

template <size_t N, unsigned Mask>
void invoke_message(method fn, void *x, const arg_value *v) {
    message_call<Mask>(fn, x, v, std::make_index_sequence<N>{});
}

template <size_t N, unsigned Mask>
void *invoke_create(method fn, const arg_value *v) {
    return create_call<Mask>(fn, v, std::make_index_sequence<N>{});
}

// Every row has this full width, whatever its argument count, so the rows share one array type and
// can sit in one table.
constexpr unsigned mask_count = 1u << max_typed;

// Row N holds the routines for N typed arguments, indexed by mask; masks
// with bits at N or above repeat a row entry, since only bits below N count.
template <size_t N, unsigned... M>
constexpr std::array<message_invoker, mask_count> message_invoker_row(std::integer_sequence<unsigned, M...>) {
    return {&invoke_message<N, M>...};
}
template <size_t N, unsigned... M>
constexpr std::array<create_invoker, mask_count> create_invoker_row(std::integer_sequence<unsigned, M...>) {
    return {&invoke_create<N, M>...};
}

template <size_t... N>
constexpr auto message_table(std::index_sequence<N...>) {
    return std::array<std::array<message_invoker, mask_count>, sizeof...(N)>{
        message_invoker_row<N>(std::make_integer_sequence<unsigned, mask_count>{})...};
}
template <size_t... N>
constexpr auto create_table(std::index_sequence<N...>) {
    return std::array<std::array<create_invoker, mask_count>, sizeof...(N)>{
        create_invoker_row<N>(std::make_integer_sequence<unsigned, mask_count>{})...};
}

// Rows run from 0 to max_typed arguments, hence the + 1; a signature must not hold more than
// max_typed codes, as the lookup has no bounds check.
constexpr auto message_invokers = message_table(std::make_index_sequence<max_typed + 1>{});
constexpr auto create_invokers = create_table(std::make_index_sequence<max_typed + 1>{});

// Codes symbol, long, symbol give 1 | 4 = 5. Required and optional symbols set the same bit
// because the routine receives a host_symbol * either way.
unsigned symbol_mask(const signature &sig) {
    unsigned mask = 0;
    for (size_t i = 0; i < sig.codes.size(); ++i)
        if (sig.codes[i] == ARG_SYMBOL || sig.codes[i] == ARG_OPT_SYMBOL) mask |= 1u << i;
    return mask;
}

// The atoms a list routine may change: in `small` when they fit (most
// messages), else in `big`. Null when they are there and there is no memory
// for their copy.
constexpr int small_copy = 32;

// The result points into the caller's small or big, so both must outlive the routine's call. Null
// with no_memory false just means there are no atoms.
host_atom *copy_of(int argc, const host_atom *argv, host_atom (&small)[small_copy], std::vector<host_atom> &big,
                   bool &no_memory) {
    no_memory = false;
    if (argc <= 0 || !argv) return nullptr;
    if (argc <= small_copy) {
        std::copy(argv, argv + argc, small);
        return small;
    }
    // The vector may throw when it grows; the exception becomes a flag here, so the caller can
    // skip the call.
    try {
        big.assign(argv, argv + argc);
        return big.data();
    } catch (...) {
        no_memory = true;
        return nullptr;
    }
}

}  // namespace

bool match_arguments(const signature &sig, int argc, const host_atom *argv,
                     arg_value (&out)[max_typed], std::string *err) {
    if (argc < 0 || (argc > 0 && !argv)) argc = 0;
    if (sig.kind == signature::list) {
        // A list routine takes its count as int16_t: 32768 atoms would arrive as -32768. This
        // bound keeps the later casts exact.
        if (argc > INT16_MAX) {
            *err = "more than " + std::to_string(INT16_MAX) + " arguments";
            return false;
        }
        return true;
    }
    int next = 0;
    for (size_t i = 0; i < sig.codes.size(); ++i) {
        const int code = sig.codes[i];
        const bool wants_long = code == ARG_LONG || code == ARG_OPT_LONG;
        // Once the atoms run out, every remaining code lands here. With codes long, optional long
        // and the single atom 7, out becomes 7 and then 0.
        if (next >= argc) {
            // Absent: a required long is missing; the others take their
            // defaults (0, or the empty symbol for both symbol codes).
            if (code == ARG_LONG) {
                *err = "expected a long";
                return false;
            }
            out[i] = wants_long ? arg_value{0, nullptr} : arg_value{0, gensym("")};
            continue;
        }
        // Atoms pair with codes strictly by position: one of the wrong kind for an optional code
        // fails the match and is not tried against the next code.
        const host_atom &a = argv[next++];
        if (wants_long) {
            if (a.a_type != ATOM_LONG) {
                *err = "expected a long";
                return false;
            }
            out[i] = {a.a_w.w_long, nullptr};
        } else {
            if (a.a_type != ATOM_SYMBOL || !a.a_w.w_sym) {
                *err = "expected a symbol";
                return false;
            }
            out[i] = {0, a.a_w.w_sym};
        }
    }
    if (next < argc) {
        *err = sig.codes.empty() ? std::string("expected no arguments")
                                 : "expected at most " + std::to_string(sig.codes.size());
        return false;
    }
    return true;
}

bool call_message(method fn, const signature &sig, void *x, host_symbol *selector, int argc,
                  const host_atom *argv, const arg_value (&values)[max_typed]) {
    if (sig.kind == signature::list) {
        host_atom small[small_copy];
        std::vector<host_atom> big;
        bool no_memory = false;
        host_atom *atoms = copy_of(argc, argv, small, big, no_memory);
        if (no_memory) return false;
        // Null atoms force the count to 0, so the routine never sees a positive count without an
        // array.
        reinterpret_cast<list_method>(fn)(x, selector, static_cast<int16_t>(atoms ? argc : 0), atoms);
        return true;
    }
    // The selector and the raw atoms are not passed on here; a typed routine gets only x and the
    // matched values.
    message_invokers[sig.codes.size()][symbol_mask(sig)](fn, x, values);
    return true;
}

void *call_create(method fn, const signature &sig, host_symbol *class_name, int argc,
                  const host_atom *argv, const arg_value (&values)[max_typed], bool *no_memory) {
    *no_memory = false;
    if (sig.kind == signature::list) {
        using list_create = void *(*)(host_symbol *, int16_t, host_atom *);
        host_atom small[small_copy];
        std::vector<host_atom> big;
        host_atom *atoms = copy_of(argc, argv, small, big, *no_memory);
        // A creation routine may itself return null, so only the flag tells the caller that it was
        // not called.
        if (*no_memory) return nullptr;
        return reinterpret_cast<list_create>(fn)(class_name, static_cast<int16_t>(atoms ? argc : 0), atoms);
    }
    return create_invokers[sig.codes.size()][symbol_mask(sig)](fn, values);
}

}  // namespace rt::detail
