// The one place a player's resampling kernel is chosen: the kernels there
// are, by number, and the one a play asks for. A message that sets the
// choice (an `interp` message, say) stores a kernel_id in the player; each
// play takes the kernel in force when it is asked for and keeps it.
//
// Threads: kernel_for is [any thread]; the kernels live as long as the
// plug-in and are only read.
#pragma once

#include <cstdint>

#include "player/resampler.h"

namespace player {

enum class kernel_id : int32_t {
    fast = 0,  // `interp fast`: the 4-point Lagrange (resample_kernels.h)
    best = 1,  // `interp best`: the band-limited sinc (resample_kernels.h)
};

inline constexpr kernel_id default_kernel = kernel_id::best;

// Makes the kernels (the sinc's table): call once on the main thread before
// any play can ask for one, so that no audio thread is the first. [main thread]
void make_kernels();

// [any thread], once make_kernels has run.
const resampler &kernel_for(kernel_id id);

}  // namespace player
