// The class-wide state of cuedex~: made once by cuedex_setup (the body of the
// plug-in's main) before any object exists, and only read afterwards.
#pragma once

#include <cstdint>

#include "host/fourcc.h"
#include "host/files.h"
#include "host/host.h"

struct cuedex_class {
    host_class *cls = nullptr;
    host_symbol *s_hash_x = nullptr;         // "#X"
    host_symbol *s_empty = nullptr;          // ""
    host_symbol *s_cue = nullptr;            // "cue"
    host_symbol *s_none = nullptr;           // "none"
    host_symbol *s_preload = nullptr;        // "preload"
    host_symbol *s_preload_error = nullptr;  // "preload_error"
    host_symbol *s_getcurrentfile = nullptr;
    host_symbol *s_getbufsize = nullptr;
    host_symbol *s_unrefer = nullptr;
    host_symbol *s_getcues = nullptr;
    host_symbol *s_setcues = nullptr;
    host_symbol *s_sfilenew = nullptr;
    host_symbol *s_cuereport = nullptr;
    host_async_callback *first_read_done = nullptr;  // load_first_done
    host_async_callback *back_read_done = nullptr;   // load_back_done
};

extern cuedex_class g_cuedex;

// Registers the class with the host (setup, the seventeen messages), makes the
// symbols and callbacks above, and returns 0. The plug-in's main calls it once.
int cuedex_setup();

// The file types offered to the open dialog and the file search, in order.
inline constexpr int32_t cuedex_type_count = 7;
inline constexpr uint32_t cuedex_types[cuedex_type_count] = {
    fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
    fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV"),
};

// The class name for console lines, read through the object's header.
inline const char *class_name_of(const void *x) { return object_class_name(x)->s_name; }
