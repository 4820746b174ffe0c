// The load pipeline: scheduler thread -> file service -> main thread.
#pragma once

#include "core/records.h"
#include "host/files.h"

// [scheduler thread]
void load_start(void *x, host_symbol *s, int16_t argc, host_atom *argv);
// [file service]
void load_first_done(async_params *p);
// [file service]
void load_back_done(async_params *p);
// [main thread]
void load_install(void *x, host_symbol *s, int16_t argc, host_atom *argv);
