// "open": the current file and the first cue.
#pragma once

#include "core/records.h"

void open_message(void *x, host_symbol *name);  // defers open_body
void open_body(void *x, host_symbol *name, int16_t argc, host_atom *argv);
