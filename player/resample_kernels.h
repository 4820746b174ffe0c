// The two kernels behind player::resampler (player/resampler.h): `best`, a
// band-limited sinc whose cut-off follows the speed, and `fast`, a
// 4-point Lagrange interpolator for mass playback.
//
// Why a kernel of our own and not a library. Before choosing, Debian's
// libsamplerate (SRC_SINC_*) and libsoxr (its variable-rate mode) were
// measured beside this design (bench/resample_quality, bench/resample_cost).
// Both reach the quality, but neither fits the room the player has for it:
//  - a play gives one source position per output frame, and loops, seeks and
//    reverse jump or turn those positions at any frame. Both libraries own
//    the position: they consume a stream of input and keep its history
//    inside, so they can neither be told where an output frame lies nor
//    report it exactly (only a delay that changes with the ratio), a jump
//    means a reset and a start-up transient of half the filter, and playing
//    backwards means feeding them the frames reversed behind their back;
//  - libsoxr's variable-rate mode changes its ratio over a slew it is given,
//    libsamplerate glides to a new ratio over one call; both keep the input
//    they have not used yet in buffers of their own, whose size is theirs,
//    not what the stream reads ahead, and libsoxr's grow by reallocation
//    inside soxr_process, which the audio thread may not do;
//  - one converter per player and per channel layout is state made on the
//    main thread for every play; our kernel keeps none: two tables, made
//    once and shared read-only, weigh any window at any position either way.
// On cost ours is the cheaper too (bench/resample_cost, 128 stereo players,
// one 64-frame block at 44.1 kHz, as a share of the block): at speed 0.9
// the sinc takes 0.06 to 0.08 (0.08 to 0.10 in the Kaiser window's 64 taps,
// as it was there before, in the same minutes), libsamplerate's
// SINC_FASTEST 1.0 and its best 4 to 6, libsoxr's variable-rate mode 1.7;
// above 1, where the taps grow with the speed, it takes 0.42 to 0.54 at
// 1.1, 0.62 to 0.79 at 2 and 0.77 to 1.04 at 4 (placing every tap of every
// output on the prototype took 0.76 to 0.86, 2.4 and 2.8 on a quieter
// machine).
//
// Threads: the kernels are made on the main thread (the sinc's table is
// filled by the first call of best_resampler()) and are read-only after;
// render runs on the audio thread and allocates, locks and waits on nothing.
#pragma once

#include <cstdint>

#include "player/sinc_terms.h"
#include "player/resampler.h"

namespace player {

// A band-limited kernel (a sinc's, in shape) with a polyphase table of
// `phases` rows between whole frames, linear between rows (each row holds
// its phase's weights and their steps to the next phase, so a position
// reads one row and its weights take one multiply-add per eight taps; with
// the steps worked out as it went, the kernel took 17% more instructions at
// speed 0.9 for a table half the size, and a render of 1024 streams at 0.9
// took 3 to 4% longer).
//  - Its two prototypes are not windowed sincs but cosine series chosen
//    for the limits below (player/sinc_terms.h, made by
//    scripts/sinc_design.py: least squares, reweighted towards the
//    minimax). A Kaiser window keeps its ripple in the band as small as in
//    its stopband (1e-5), and needs 120 taps for 100 dB from 0.5 of the
//    rate, 64 for 100 dB from 0.55; these spend the 0.03 dB the band's top
//    may move and meet the same stopbands in 96 and 48. Both are within
//    2e-5 of unity (0.0002 dB) to 0.3 of the source's rate (13 kHz at
//    44.1 kHz, where most of a signal's energy is) and 0.03 dB to 0.45,
//    and 140 dB down within 0.06 of every multiple of the rate, where the
//    images of low frequencies lie.
//  - Up to speed 1 it passes the whole band: flat within 0.1 dB to 0.45 of
//    the source's rate (0.9 of its Nyquist). Four outputs are weighed at
//    once, each output's weights formed once for all its channels, and one
//    tree of sums ends all eight of a stereo four: that loop is as fast as
//    its arithmetic (three multiply-adds per eight taps of a stereo output:
//    the step between rows, then each channel's sum; sharing each load of
//    frames among the four, a fifth fewer loads, gained nothing), so its
//    cost is its count of taps.
//  - Below speed 0.9 it is at least 100 dB down (112 in design) from 0.5 of
//    the source's rate, in 96 taps (`half` each side, a table of 197 KB):
//    nothing of the source comes back but itself, neither images (of the
//    band about the source's rate) nor what would fold back about the
//    output's Nyquist.
//  - From speed 0.9 to 1 (`near_from`; the speed a patch gives as 0.9, a 32-bit
//    float, is in) it is at least 100 dB down (104 in design) from 0.55, in 48
//    taps (`near_half` each side, a table of 98 KB): half the cost. The band
//    stops at the same 0.45 and no image of it (from 1 - 0.45 = 0.55 up) comes
//    through; what the longer kernel would hold back and this one lets through
//    are the images of the source's own top tenth (0.45 to 0.5, above the flat
//    band), from 0.5 to 0.55. At a speed s those land at 0.5 s to 0.55 s of the
//    output's rate, folded about its Nyquist where they pass it: for s from 0.9
//    to 1 that is within the output's top tenth, above 0.45 of its rate (19.8
//    kHz at 44.1 kHz), beside what the source itself has there, and nowhere
//    lower. Below 0.9 they would land lower, in the band (at 0.5, at 0.25 to
//    0.275: 11 to 12 kHz), so there the longer kernel holds them 100 dB down.
//  - Above speed 1 the kernel is stretched by the speed (its cut-off divided
//    by it): flat to 0.45 of the output's rate, at least 100 dB down from the
//    output's Nyquist, so nothing folds back; taps grow with the speed (up
//    to 384 at speed 4). Each run (one speed for all its outputs) first
//    makes its kernel's rows: `stretched_phases` / speed phases per frame
//    (at least 4), each weight one linear step on the prototype held
//    densely (`phases` points per frame, 110 KB), the rows made one after
//    the other so that the points they read stay in the nearest cache. An
//    output then weighs the four rows around its phase by the cubic through
//    them, as the table's two are weighed at speed <= 1. Why cubic and
//    phases falling with the speed: above 1 what passes lies below 0.5 /
//    speed cycles per frame, and a cubic's step between rows errs with the
//    fourth power of frequency over phases, so 24 / speed phases err at the
//    top of the band about 10 dB less than the table's 256 linear ones do
//    at speed 1 (the rows are then 13 to 26 KB, on the stack). Making a
//    run's rows (under 40 rows for 64 outputs) and weighing four rows per
//    output cost a third (at 1.1) to three quarters (at 4) less than
//    placing every tap of every output on the prototype, as the kernel
//    did before: those taps lay L / s points apart, each on a cache line
//    of its own. The stretch follows the speed continuously, so a speed
//    that changes from run to run changes the filter smoothly (the count of
//    phases steps with it, which moves an output by what the step between
//    rows errs, far below the 16-bit floor).
//  - A speed that crosses 0.9 from one run to the next changes kernels
//    between them: both pass the band flat to within 0.03 dB and stop every
//    image of it, so what changes is what lies above 0.45 of the source's
//    rate (the two transitions).
//  - Every phase's weights sum to 1 (a constant comes out as that
//    constant) and nothing is held: a float file peaking at 1.5 comes out
//    peaking at 1.5.
// Beyond `max_stretch` (speed 8) the cut-off stays where it is at 8.
class sinc_resampler final : public resampler {
public:
    static constexpr int32_t half = wide_span;  // taps on each side at speed <= 1
    static constexpr int32_t phases = 256;     // table rows per frame, and the dense prototype's points
    static constexpr int32_t stretched_phases = 24;  // a stretched run's phases per frame, times the speed
    static constexpr double max_stretch = 8.0;
    // The kernel from speed `near_from` to 1: 2 x 24 taps of the cosine
    // series in player/sinc_terms.h, within 0.03 dB to 0.45 and at least
    // 100 dB down (104 in design) from 0.55. 0.9 as a float: what a
    // patch's 0.9 is, and 2.4e-8 below 0.9, where the lowest image lands
    // 1.2e-8 of the rate below 0.45.
    static constexpr double near_from = static_cast<double>(0.9f);
    static constexpr int32_t near_half = near_span;

    // [main thread] Fills the table (once per process). With vectors false
    // it keeps to the baseline instruction set even where the machine has
    // AVX2 and FMA (the tests compare the two).
    explicit sinc_resampler(bool vectors = true);
    int32_t taps_before(double max_speed) const override;  // [any thread]
    int32_t taps_after(double max_speed) const override;   // [any thread]
    void render(const resample_request &r) const override;  // [audio thread]

    // Frames on each side of floor(pos) the kernel spans at a speed (its
    // magnitude): it reads [floor(pos) - (B - 1), floor(pos) + B]. [any thread]
    static constexpr int32_t span(double speed) {
        double s = speed < 0 ? -speed : speed;
        if (s >= near_from && s <= 1.0) return near_half;
        if (!(s > 1.0)) return half;  // below near_from, and NaN
        if (s > max_stretch) s = max_stretch;
        const double w = half * s;
        const int32_t b = static_cast<int32_t>(w);
        return b < w ? b + 1 : b;  // ceil
    }

private:
    const float *table_;       // phases rows of 2 x half weights and their steps
    const float *near_table_;  // phases rows of 2 x near_half weights and their steps
    bool avx2_ = false;   // the machine has AVX2 and FMA
};

// 4-point, third-order Lagrange interpolation between the two frames around
// each position: exact at whole frames and for cubics; at a 1 kHz tone of
// 44.1 kHz about 110 dB THD+N, where Catmull-Rom (the same four points and
// cost) reaches 89 dB, since its error grows with the third power of the
// frequency and Lagrange's with the fourth. Not band-limited: above speed 1
// what lies beyond the output's Nyquist folds back. Nothing is held.
class lagrange_resampler final : public resampler {
public:
    int32_t taps_before(double) const override { return 1; }
    int32_t taps_after(double) const override { return 2; }
    void render(const resample_request &r) const override;  // [audio thread]
};

// The kernels of the process, made on the first call and never freed (the
// sinc's table lies in static storage: nothing to allocate, nothing to fail).
// Call them first on the main thread; after that from any thread.
const sinc_resampler &best_resampler();
const lagrange_resampler &fast_resampler();

}  // namespace player
