// The kernels by number (see kernels.h).
#include "player/kernels.h"

#include "player/play.h"
#include "player/resample_kernels.h"

namespace player {

// The window a play gathers has room for the widest kernel at the highest
// speed.
static_assert(sinc_resampler::span(max_speed) <= max_taps, "the window's margin holds the sinc at the highest speed");

// [main thread]
void make_kernels() {
    (void)best_resampler();
    (void)fast_resampler();
}

// [any thread]
const resampler &kernel_for(kernel_id id) {
    switch (id) {
    case kernel_id::fast: return fast_resampler();
    case kernel_id::best: break;
    }
    return best_resampler();
}

}  // namespace player
