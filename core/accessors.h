// The private methods that read or write one field of the object, and
// "getsfinfo".
#pragma once

#include <cstdint>

#include "core/records.h"
#include "host/sound_info.h"

file_entry *getcurrentfile(void *x);
int32_t getbufsize(void *x);
cue_record *getcues(void *x);
void setcues(void *x, cue_record *head);
int32_t getsfinfo(void *x, sound_info *info);
