// The cueplay~ class: its object record and its registration.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "player/voice.h"

namespace player {

struct cueplay {
    host_object header;
    host_symbol *name;   // the list to play from
    int32_t channels;    // signal outlets
    void *outlet;        // the message outlet, right of the signal outlets
    voice *v;            // null only while the object is being made
};

// Registers the class (the plug-in's main). 0 on success.
int cueplay_setup();

}  // namespace player
