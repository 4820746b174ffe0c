#!/usr/bin/env python3
"""Designs the sinc resampler's two prototypes and writes player/sinc_terms.h,
the terms the player builds its tables from.

  wide   B = 48 frames each side (96 taps): below speed 0.9, and stretched
         by the speed above 1. At most -112 dB from 0.5 of the source's
         rate, so that nothing of the source comes back but itself (the
         margin over the 100 dB asked for is what the stretched kernels'
         steps between phases spend: aliases at speed 1.5 measure -105).
  near   B = 24 (48 taps): from speed 0.9 to 1. At most -104 dB from 0.549: what it
         lets through from 0.5 to 0.55 is the image of the source's own top
         tenth, which from speed 0.9 to 1 lands in the output's top tenth.

Each is a cosine series on [-B, B], zero outside:

    h(t) = sum over m = 0 .. 2B of c[m] cos(pi m t / B),

whose response is linear in the terms:

    H(nu) = sum of c[m] B (sinc(2 B nu - m) + sinc(2 B nu + m)),

so the terms are chosen by weighted least squares, reweighted until the
largest error, each measured against its own limit, is the least
(Lawson's iteration towards the minimax). The limits, in cycles per frame:

  - 0 to 0.3 of the rate (13 kHz at 44.1 kHz): within 2e-5 of unity
    (0.0002 dB), since most of a signal's energy lies there and a tone's
    level must not move;
  - 0.3 to 0.45: within 0.03 dB;
  - from the stop edge on: at most -112 dB (wide) or -104 dB (near);
  - within 0.06 of every whole number: at most -140 dB (where the images
    of a signal's low frequencies lie, and most of its energy).

Three more rows, weighed a billion times over, make h and its second
derivative zero at t = +-B (the odd ones are zero there by symmetry), so
that the kernel meets zero smoothly and its response keeps falling far out,
and H(0) exactly 1: the player scales each row of its tables to sum to 1,
which divides the response by about H(0), so the band is then as flat as
designed.

A Kaiser-windowed sinc keeps its ripple in the band as small as in the
stopband (1e-5): it needs 64 taps for 100 dB from 0.55 and 120 for 100 dB
from 0.5. These spend the 0.03 dB the band's top may move, and meet their
stopbands in 48 and 96.

Run with numpy: python3 scripts/sinc_design.py [--check]. It prints the
figures each reaches; with --check it compares the terms with the header's
instead of writing it (a machine whose arithmetic differs in its last bits
may differ there; the figures are what must hold).
"""
import os
import sys

import numpy as np

LOW_EDGE, LOW_ERROR = 0.3, 2e-5
PASS_EDGE, PASS_DB = 0.45, 0.03
NEAR_WHOLE, WHOLE_DB = 0.06, -140.0
KERNELS = (("wide", 48, 0.5, -112.0), ("near", 24, 0.549, -104.0))  # name, B, stop edge, dB


def basis(nu, span):
    m = np.arange(2 * span + 1)[None, :]
    x = 2 * span * nu[:, None]
    return span * (np.sinc(x - m) + np.sinc(x + m))


def design(span, stop_edge, stop_db):
    pb = np.linspace(0, PASS_EDGE, 900)
    sb = np.linspace(stop_edge, 12, 40000)
    m = np.arange(2 * span + 1)
    a = np.vstack([basis(pb, span), basis(sb, span)])
    want = np.concatenate([np.ones_like(pb), np.zeros_like(sb)])
    stop = np.full_like(sb, 10 ** (stop_db / 20))
    whole = np.round(sb)
    stop[(np.abs(sb - whole) < NEAR_WHOLE) & (whole >= 1)] = 10 ** (WHOLE_DB / 20)
    band = np.where(pb <= LOW_EDGE, LOW_ERROR, 10 ** (PASS_DB / 20) - 1)
    limit = np.concatenate([band, stop])
    # h(B) and h''(B), but for constant factors; and H(0), which the table's
    # rows are scaled by.
    ends = np.vstack([(-1.0) ** m, (-1.0) ** m * m**2, span * 2 * np.sinc(m)])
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


def figures(c, span, stop_edge):
    db = lambda v: 20 * np.log10(np.max(np.abs(v)))
    top = 20 * np.log10(np.abs(basis(np.linspace(LOW_EDGE, PASS_EDGE, 4000), span) @ c))
    return {
        "largest error to 0.3": np.max(np.abs(basis(np.linspace(0, LOW_EDGE, 4000), span) @ c - 1)),
        "0.3 to 0.45 (dB)": (top.min(), top.max()),
        "%g to 0.94 (dB)" % stop_edge: db(basis(np.linspace(stop_edge, 0.94, 40000), span) @ c),
        "0.94 to 64 (dB)": db(basis(np.linspace(0.94, 64, 400000), span) @ c),
    }


def header(made):
    parts = []
    for name, span, c in made:
        terms = ",\n".join("    %.17g" % v for v in c)
        parts.append(f"""constexpr int32_t {name}_span = {span};
constexpr int32_t {name}_term_count = {2 * span + 1};
constexpr double {name}_terms[{name}_term_count] = {{
{terms},
}};
""")
    body = "\n".join(parts)
    return f"""// The sinc resampler's prototypes: the terms of their cosine series,
// h(t) = sum of terms[m] cos(pi m t / span) for |t| <= span, zero outside;
// `wide` below speed 0.9 and stretched above 1, `near` from 0.9 to 1. Made
// by scripts/sinc_design.py (which says how it chooses them); do not edit
// by hand.
#pragma once

#include <cstdint>

namespace player {{

{body}
}}  // namespace player
"""


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(top, "player", "sinc_terms.h")
    made = []
    for name, span, stop_edge, stop_db in KERNELS:
        worst, c = design(span, stop_edge, stop_db)
        print("%s (%d taps): largest error against its limit %.3f (at most 1 meets every limit)"
              % (name, 2 * span, worst))
        for k, v in figures(c, span, stop_edge).items():
            print("  %s: %s" % (k, v))
        made.append((name, span, c))
    text = header(made)
    if "--check" in sys.argv:
        with open(path) as f:
            same = f.read() == text
        print("player/sinc_terms.h is %s" % ("what this makes" if same else "NOT what this makes"))
        sys.exit(0 if same else 1)
    with open(path, "w") as f:
        f.write(text)
    print("wrote", path)


if __name__ == "__main__":
    main()
