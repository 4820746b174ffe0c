// Listings, reports and the saved form.
#pragma once

#include <cstdint>

#include "core/records.h"

void cuedex_print(void *x);
void cuedex_cuedump(void *x);
void cuereport(void *x, int32_t flag, cue_record *cue, int32_t unused);
void cuedex_save(void *x, host_binbuf *b);
