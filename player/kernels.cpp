// The kernels by number (see kernels.h).
#include "player/kernels.h"

#include "player/cubic.h"

namespace player {
namespace {
// Constant-initialised: no guard, so the audio thread may be the first to ask.
constinit const cubic_resampler g_fast;
}  // namespace

// [any thread]
const resampler &kernel_for(kernel_id id) {
    switch (id) {
    case kernel_id::fast: break;
    }
    return g_fast;
}

}  // namespace player
