// The records every part of cuedex~ works on. They are handed to other objects
// by pointer (the private methods), so their field order is an interface:
// players read them by this layout.
//
// Pointers are native and 32-bit words stay 32-bit. Two fields are added at
// the end of cue_record and of file_entry, after every field a player reads:
// the count of pending loads and the release state (pending_loads.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/files.h"
#include "host/host.h"

struct file_entry;

struct cue_record {
    cue_record *next;       // next cue of the list; null at its end
    int32_t number;         // 1 for the first cue, 2 or more in the list
    file_entry *file;       // the file of the installed load; null before it
    int32_t start_offset;   // bytes from the start of the sound data
    int32_t end_position;   // byte position in the file (data_size for no end)
    char *buffer;           // the first count bytes of the cue
    int32_t count;
    int32_t buffer_size;    // allocated size of buffer
    float start_ms;
    float end_ms;           // 0: none
    int32_t ready;          // shared: see shared_words.h
    int32_t loading;        // shared: see shared_words.h
    int32_t back_flag;
    char *back_buffer;      // the back_count bytes that end at the anchor point
    int32_t back_count;
    int32_t back_size;
    double factor;
    // Kept by this system's own code on the main thread only.
    int32_t pending;        // loads accepted for this cue that have not ended
    int32_t release;        // RELEASE_* bits (pending_loads.h)
};

struct file_entry {
    file_entry *next;
    host_symbol *name;      // the key of the file table
    int32_t channels;
    int32_t data_offset;
    int32_t data_size;
    int32_t frames;
    int32_t sample_size;
    int32_t busy;           // shared: see shared_words.h
    int32_t reserved;
    double sample_rate;
    uint32_t format;        // four-character code (host/sound_info.h)
    int32_t extra_info;
    int16_t refnum;
    int16_t is_open;
    host_asyncfile *async_file;
    // Kept by this system's own code on the main thread only.
    int32_t pending;        // loads accepted that read from this entry and have not ended
    int32_t release;        // RELEASE_* bits (pending_loads.h)
};

struct load_request {
    void *owner;            // the object the load is for
    file_entry *file;       // read from
    cue_record *target;     // receives the load
    cue_record *staging;    // holds the load until it is installed
};

struct cuedex {
    host_object header;
    host_symbol *name;
    cue_record *cues;
    file_entry *files;
    file_entry *current;
    int32_t flags;          // bit 0: embed
    int32_t buffer_arg;     // the second creation argument as given
    int32_t buffer_size;    // a multiple of 20160, at least 20160
    cue_record first_cue;
    void *outlet;
};

enum { CUEDEX_EMBED = 1 };

// The fields a player reads come first, in the order above.
static_assert(offsetof(cue_record, next) == 0);
static_assert(offsetof(cue_record, number) < offsetof(cue_record, file));
static_assert(offsetof(cue_record, factor) < offsetof(cue_record, pending));
static_assert(offsetof(file_entry, async_file) < offsetof(file_entry, pending));
static_assert(offsetof(cuedex, header) == 0);
static_assert(sizeof(load_request) == 4 * sizeof(void *));
