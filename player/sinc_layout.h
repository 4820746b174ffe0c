// The sinc's three tables: their sizes, shared by the kernels that read them
// (resample_kernels.cpp) and the program that works them out when the
// player is built (player/tables/make_sinc_tables.cpp).
#pragma once

#include <cstdint>

#include "player/resample_kernels.h"

namespace player::sinc_layout {

constexpr int32_t K = sinc_resampler::half;
constexpr int32_t KN = sinc_resampler::near_half;
constexpr int32_t L = sinc_resampler::phases;

// A table's row r (r = 0 .. L - 1) holds the weights of phase r / L, then
// their steps to phase (r + 1) / L: a position between the two reads one
// span of 2 x taps floats, and its weights are a row plus its steps times
// the fraction, with no subtraction.
constexpr int32_t row_floats = 2 * K;
constexpr int32_t table_floats = L * 2 * row_floats;
constexpr int32_t near_row_floats = 2 * KN;
constexpr int32_t near_table_floats = L * 2 * near_row_floats;
// The prototype held densely for the stretched kernels (see
// resample_body.h): L points per frame over t in [-dense_before,
// dense_after], 110 KB. The span reaches a frame past K on both sides at any
// stretch, and the taps that pad a stretched kernel to eights seven frames
// (stretched) further before; zero beyond |t| = K.
constexpr int32_t dense_before = K + 9, dense_after = K + 2;
constexpr int32_t dense_points = (dense_before + dense_after) * L + 2;

}  // namespace player::sinc_layout
