// "preload": parsing, the cue, the region, the buffers and the hand-off to the
// load pipeline.
#pragma once

#include <cstdint>

#include "core/records.h"

void preload_message(void *x, host_symbol *s, int16_t argc, host_atom *argv);  // defers preload_body
void preload_body(void *x, host_symbol *s, int16_t argc, host_atom *argv);
void preload_cue(void *x, int32_t number, host_symbol *file, double start_ms,
                 double end_ms, double factor, int32_t back_flag);
