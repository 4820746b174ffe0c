// The sinc's prototypes for the tests' references: their cosine series
// (player/sinc_terms.h) summed term by term in doubles, where the player
// sums them by Clenshaw's recurrence.
#pragma once

#include <cmath>
#include <cstdint>

#include "player/sinc_terms.h"

namespace test_support {

// The prototype at x = t / span, its span's fraction: the one from speed 0.9
// to 1 when `near`, the other (below 0.9, and stretched above 1) otherwise;
// zero from |x| = 1 on.
inline double sinc_prototype(double x, bool near) {
    if (x <= -1.0 || x >= 1.0) return 0.0;
    constexpr double pi = 3.14159265358979323846;
    const double *terms = near ? player::near_terms : player::wide_terms;
    const int32_t count = near ? player::near_term_count : player::wide_term_count;
    double sum = 0;
    for (int32_t m = 0; m < count; ++m) sum += terms[m] * std::cos(pi * m * x);
    return sum;
}

}  // namespace test_support
