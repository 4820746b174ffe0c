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

// getfn, cast to the method's type: the object must offer the method.
template <typename Fn>
Fn method_of(void *x, host_symbol *name) {
    return reinterpret_cast<Fn>(getfn(x, name));
}

// zgetfn, cast to the method's type: null when the object lacks it.
template <typename Fn>
Fn optional_method_of(void *x, host_symbol *name) {
    return reinterpret_cast<Fn>(zgetfn(x, name));
}
