// The `fast` kernel behind the resampler room: a 4-point, third-order
// Hermite (Catmull-Rom) between the two frames around each position, held to
// [-1, 1] (a cubic can overshoot between two full-scale samples, so a file
// that holds no sample outside [-1, 1] gives none). One frame before the
// position's and two after it, at any speed: no cut-off follows the speed,
// so above 1 it folds back what a band-limited kernel would remove.
//
// Threads: made once, for the life of the plug-in; render runs on the audio
// thread.
#pragma once

#include "player/resampler.h"

namespace player {

class cubic_resampler final : public resampler {
public:
    int32_t taps_before(double) const override { return 1; }  // [any thread]
    int32_t taps_after(double) const override { return 2; }   // [any thread]
    void render(const resample_request &r) const override;    // [audio thread]
};

}  // namespace player
