// The private methods of a cue list (registered with ARG_PRIVATE) and the
// types they are called through. Code looks them up by name on the object
// concerned right before each call.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "host/host.h"
#include "host/sound_info.h"

using getcurrentfile_fn = file_entry *(*)(void *x);
using getbufsize_fn = int32_t (*)(void *x);
using getcues_fn = cue_record *(*)(void *x);
using setcues_fn = void (*)(void *x, cue_record *head);
using getsfinfo_fn = int32_t (*)(void *x, sound_info *info);
using sfilenew_fn = file_entry *(*)(void *x, host_symbol *name, int32_t path,
                                    int32_t count, const uint32_t *types);
using unrefer_fn = void (*)(void *x, cue_record *cue, file_entry *file);
using cuereport_fn = void (*)(void *x, int32_t flag, cue_record *cue, int32_t unused);
using assist_fn = void (*)(void *x, void *box, int32_t kind, int32_t index, char *text);
using save_fn = void (*)(void *x, host_binbuf *b);

// What a missing method is called as: a routine of the method's own type
// that does nothing and gives a zero (or null) value. The host's getfn hands
// out a stand-in of one fixed type, and calling it through another type is
// undefined, so the host's is never called.
template <typename Fn>
struct missing_method;
template <typename R, typename... A>
struct missing_method<R (*)(A...)> {
    static R call(A...) { return R(); }
};

// The method, cast to its type: the object must offer it. When it does not,
// getfn is still asked, so the host says which method is missing, and the
// stand-in of the right type is what the caller gets.
template <typename Fn>
Fn method_of(void *x, host_symbol *name) {
    if (method fn = zgetfn(x, name)) return reinterpret_cast<Fn>(fn);
    (void)getfn(x, name);
    return &missing_method<Fn>::call;
}

// zgetfn, cast to the method's type: null when the object lacks it.
template <typename Fn>
Fn optional_method_of(void *x, host_symbol *name) {
    return reinterpret_cast<Fn>(zgetfn(x, name));
}
