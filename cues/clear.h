// Taking cues out and closing files: remove_cue, "clear", "fclose".
#pragma once

#include "core/records.h"

// Takes the cue out of the object's list (through its private methods),
// lets the file table close its file, and gives the cue back.
void remove_cue(void *x, cue_record *cue);

void clear_message(void *x, host_symbol *s, int16_t argc, host_atom *argv);  // defers clear_body
void clear_body(void *x, host_symbol *s, int16_t argc, host_atom *argv);
void fclose_message(void *x, host_symbol *name);  // defers fclose_body
void fclose_body(void *x, host_symbol *name, int16_t argc, host_atom *argv);
void close_file(cuedex *x, file_entry *entry);
