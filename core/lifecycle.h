// Creation and destruction of cuedex~ objects, and the two small messages
// that need nothing else: "assist" and "embed".
#pragma once

#include <cstdint>

#include "core/records.h"

// The preload buffer size for a creation argument (never 0 here): the
// argument rounded to a multiple of 20160, at least 20160.
int32_t buffer_size_for(int32_t size_argument);

void *cuedex_new(host_symbol *name, int32_t buffer_arg);
void cuedex_free(void *x);
void cuedex_assist(void *x, void *box, int32_t kind, int32_t index, char *text);
void cuedex_embed(void *x, int32_t flag);
