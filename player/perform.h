// The block routine of cueplay~, on the voice of one player.
#pragma once

#include <cstdint>

#include "player/voice.h"

namespace player {

// Plays the block: outs[0..n_outs) get `frames` samples each. PERFORM_WAIT
// (offline only) when frames it needs have not been read yet. [audio thread]
int32_t perform_voice(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames);

}  // namespace player
