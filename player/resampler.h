// The resampler room: how a play turns source frames into output frames at a
// speed other than +-1 (or at another rate than the engine's). The play owns
// the positions; the stream gathers the source frames around them into a
// float window; a resampler only weighs that window. Its tap counts are what
// the stream's read-ahead, the frames it keeps behind the position and the
// window's size are made from, so a kernel with more taps needs no change
// elsewhere. The exact copy of speed +-1 is the case with no taps and is not
// a resampler: the play copies and converts.
//
// Threads: made and chosen on the main thread; render runs on the audio
// thread and allocates, locks and waits on nothing.
#pragma once

#include <cstdint>

namespace player {

// One run of output frames to weigh.
struct resample_request {
    const float *src = nullptr;     // interleaved float frames, `channels` wide
    int32_t channels = 0;
    int32_t src_frames = 0;         // frames in src
    // n positions, in frames of src (0 is src's first frame), one per output
    // frame, moving either way; every one within
    // [taps_before(speed), src_frames - taps_after(speed) - 1].
    const double *pos = nullptr;
    int32_t n = 0;
    // Source frames per output frame (its magnitude) for this run: above 1
    // the kernel's cut-off follows it so that nothing folds back. A run's
    // speed moves smoothly from one run to the next.
    double speed = 1.0;
    // Channel c of output frame k is written (not added) to outs[c][k], for
    // c < n_outs; the caller has made n_outs at most `channels`.
    float *const *outs = nullptr;
    int32_t n_outs = 0;
};

class resampler {
public:
    virtual ~resampler() = default;
    // Source frames the kernel reads before floor(pos) and after it, at any
    // speed magnitude up to max_speed. [any thread]
    virtual int32_t taps_before(double max_speed) const = 0;
    virtual int32_t taps_after(double max_speed) const = 0;
    // [audio thread]
    virtual void render(const resample_request &r) const = 0;
};

}  // namespace player
