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
    fast = 0,  // Catmull-Rom (cubic.h)
};

inline constexpr kernel_id default_kernel = kernel_id::fast;

// [any thread]
const resampler &kernel_for(kernel_id id);

}  // namespace player
