#!/usr/bin/env python3
"""Designs the sinc resampler's kernel from speed 0.9 to 1 and writes
player/near_kernel.h, the terms the player builds its table from.

The kernel spans B = 24 frames each side (48 taps). It is a cosine series
on [-B, B], zero outside:

    h(t) = sum over m = 0 .. 2B of c[m] cos(pi m t / B),

whose response is linear in the terms:

    H(nu) = sum of c[m] B (sinc(2 B nu - m) + sinc(2 B nu + m)),

so the terms are chosen by weighted least squares, reweighted until the
largest error, each measured against its own limit, is the least
(Lawson's iteration towards the minimax). The limits, in cycles per frame:

  - 0 to 0.3 of the rate (13 kHz at 44.1 kHz): within 2e-5 of unity
    (0.0002 dB), as flat as the windowed sinc of the other speeds, since
    most of a signal's energy lies there and a tone's level must not move;
  - 0.3 to 0.45: within 0.03 dB;
  - from 0.549 on: at most -104 dB (the images of the band, which begin at
    1 - 0.45 = 0.55, and land in the band once folded when the speed is
    near 1);
  - within 0.06 of every whole number: at most -140 dB (where the images
    of a signal's low frequencies lie, and most of its energy).

Three more rows, weighed a billion times over, make h and its second
derivative zero at t = +-B (the odd ones are zero there by symmetry), so
that the kernel meets zero smoothly and its response keeps falling far out,
and H(0) exactly 1: the player scales each row of its table to sum to 1,
which divides the response by about H(0), so the band is then as flat as
designed.

A Kaiser-windowed sinc needs 64 taps for 100 dB from 0.55, because its
ripple in the band is as small as in the stopband (1e-5); this kernel
spends the 0.03 dB the band's top allows and meets the same stopband in
48.

Run with numpy: python3 scripts/near_kernel_design.py [--check]. It prints
the figures it reaches; with --check it compares them with the header's
terms instead of writing it.
"""
import os
import sys

import numpy as np

B = 24
M = 2 * B
LOW_EDGE, LOW_ERROR = 0.3, 2e-5
PASS_EDGE, PASS_DB = 0.45, 0.03
STOP_EDGE, STOP_DB = 0.549, -104.0
NEAR_WHOLE, WHOLE_DB = 0.06, -140.0


def response(nu, c):
    m = np.arange(M + 1)[None, :]
    x = 2 * B * nu[:, None]
    return (B * (np.sinc(x - m) + np.sinc(x + m))) @ c


def design():
    pb = np.linspace(0, PASS_EDGE, 900)
    sb = np.linspace(STOP_EDGE, 12, 40000)
    m = np.arange(M + 1)
    x_p, x_s = 2 * B * pb[:, None], 2 * B * sb[:, None]
    a = np.vstack([B * (np.sinc(x_p - m) + np.sinc(x_p + m)), B * (np.sinc(x_s - m) + np.sinc(x_s + m))])
    want = np.concatenate([np.ones_like(pb), np.zeros_like(sb)])
    stop = np.full_like(sb, 10 ** (STOP_DB / 20))
    whole = np.round(sb)
    stop[(np.abs(sb - whole) < NEAR_WHOLE) & (whole >= 1)] = 10 ** (WHOLE_DB / 20)
    band = np.where(pb <= LOW_EDGE, LOW_ERROR, 10 ** (PASS_DB / 20) - 1)
    limit = np.concatenate([band, stop])
    # h(B) and h''(B), but for constant factors; and H(0), which the table's
    # rows are scaled by (each to sum to 1), so that the band is as flat
    # once they are.
    ends = np.vstack([(-1.0) ** m, (-1.0) ** m * m**2, B * 2 * np.sinc(m)])
    w = np.ones(len(want))
    best = None
    for _ in range(300):
        root = np.sqrt(w) / limit
        c, *_ = np.linalg.lstsq(np.vstack([a * root[:, None], ends * 1e9]),
                                np.concatenate([want * root, [0.0, 0.0, 1e9]]), rcond=None)
        e = np.abs(a @ c - want) / limit
        if best is None or e.max() < best[0]:
            best = (e.max(), c.copy())
        w = np.maximum(w * e / np.mean(w * e), 1e-12)
    return best


def figures(c):
    db = lambda v: 20 * np.log10(np.max(np.abs(v)))
    top = 20 * np.log10(np.abs(response(np.linspace(LOW_EDGE, PASS_EDGE, 4000), c)))
    return {
        "largest error to 0.3": np.max(np.abs(response(np.linspace(0, LOW_EDGE, 4000), c) - 1)),
        "0.3 to 0.45 (dB)": (top.min(), top.max()),
        "0.549 to 0.94 (dB)": db(response(np.linspace(STOP_EDGE, 0.94, 40000), c)),
        "0.94 to 64 (dB)": db(response(np.linspace(0.94, 64, 400000), c)),
    }


def header(c):
    terms = ",\n".join("    %.17g" % v for v in c)
    return f"""// The sinc resampler's kernel from speed 0.9 to 1: the terms of its cosine
// series, h(t) = sum of near_terms[m] cos(pi m t / near_span) for |t| <=
// near_span, zero outside. Made by scripts/near_kernel_design.py (which
// says how it chooses them); do not edit by hand.
#pragma once

#include <cstdint>

namespace player {{

constexpr int32_t near_span = {B};
constexpr int32_t near_term_count = {M + 1};
constexpr double near_terms[near_term_count] = {{
{terms},
}};

}}  // namespace player
"""


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(top, "player", "near_kernel.h")
    worst, c = design()
    print("largest error against its limit: %.3f (at most 1 meets every limit)" % worst)
    for k, v in figures(c).items():
        print("  %s: %s" % (k, v))
    text = header(c)
    if "--check" in sys.argv:
        with open(path) as f:
            same = f.read() == text
        print("player/near_kernel.h is %s" % ("what this makes" if same else "NOT what this makes"))
        sys.exit(0 if same else 1)
    with open(path, "w") as f:
        f.write(text)
    print("wrote", path)


if __name__ == "__main__":
    main()
