// Works out the sinc's three tables from the prototypes' terms
// (player/sinc_terms.h) and writes them as C++ for the kernels to include:
// run once when the player is built, so that no process that makes a player
// spends its start-up on them (2.7 ms of CPU, most of a first player's).
// The values are the float nearest each weight, written exactly (hexadecimal
// floating literals), so the tables are these bits wherever the player runs.
//
// Usage: make_sinc_tables OUTPUT
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "player/sinc_layout.h"
#include "player/sinc_terms.h"

namespace {

using namespace player;
using namespace player::sinc_layout;

float sinc_table[table_floats];
float near_table[near_table_floats];
float sinc_dense[dense_points];

// Row r of a table as the kernels read it (player/sinc_layout.h): the
// weights of phase r / L, then each one's step to phase (r + 1) / L, the
// difference of the two floats (exact to a float's rounding, as the kernels
// once worked it out for themselves). Phase L, the last step's end, is
// read from nowhere else.
void put_row(float *table, int32_t taps, int32_t r, const float *here, const float *next) {
    float *w = table + static_cast<int64_t>(r) * 2 * taps;
    for (int32_t j = 0; j < taps; ++j) {
        w[j] = here[j];
        w[taps + j] = next[j] - here[j];
    }
}

// A cosine series of player/sinc_terms.h at eight places, t frames from
// the position: sum of terms[m] cos(pi m t / span), zero beyond |t| = span.
// cos(m u) is the Chebyshev polynomial T_m(cos u), so the series is summed
// by Clenshaw's recurrence: one cosine a weight, not one a term. One
// place's recurrence is a chain of dependent steps as long as the series
// (97 terms); eight places side by side overlap theirs (each by the same
// steps, so each value is what it is alone), and the tables' 40 000 places
// take a fraction of the time they took one by one (10 ms, when each
// process still worked the tables out with its first player).
constexpr int32_t series_width = 8;
void series8(const double *terms, int32_t count, int32_t span, const double *t, double *out) {
    // In pairs, the baseline's vectors: four chains of pairs, held in
    // registers (as eight scalars they were spilled to the stack).
    using d2 = double __attribute__((vector_size(16)));
    constexpr int32_t pairs = series_width / 2;
    const double pi = 3.14159265358979323846;
    d2 x2[pairs], b1[pairs], b2[pairs];
    for (int32_t i = 0; i < pairs; ++i) {
        x2[i] = d2{std::cos(pi * t[2 * i] / span), std::cos(pi * t[2 * i + 1] / span)};
        b1[i] = d2{};
        b2[i] = d2{};
    }
    for (int32_t m = count - 1; m >= 1; --m) {
        const d2 c = d2{} + terms[m];
        for (int32_t i = 0; i < pairs; ++i) {
            const d2 b0 = c + 2.0 * x2[i] * b1[i] - b2[i];
            b2[i] = b1[i];
            b1[i] = b0;
        }
    }
    for (int32_t i = 0; i < series_width; ++i) {
        const d2 &x = x2[i / 2];
        const double v = terms[0] + x[i % 2] * b1[i / 2][i % 2] - b2[i / 2][i % 2];
        out[i] = t[i] < -span || t[i] > span ? 0.0 : v;
    }
}

// The prototype of the table and of the stretched kernels, at eight places.
void prototype8(const double *t, double *out) {
    static_assert(wide_span == K, "the series spans the kernel");
    series8(wide_terms, wide_term_count, K, t, out);
}

// The prototype from speed 0.9 to 1, at eight places.
void near_prototype8(const double *t, double *out) {
    static_assert(near_span == KN, "the series spans the kernel");
    series8(near_terms, near_term_count, KN, t, out);
}

// Phases r = 0 .. L of r / L: the weights h(f + K - 1 - j) scaled to sum
// to 1, held as L rows of the weights and their steps to the next phase
// (197 KB).
//
// Every weight of a row lies on the dense prototype's points: row r's tap j
// is at t = r / L + K - 1 - j, point r + L (K - 1 - j + dense_before), the
// same double either way (L is a power of 2), so the prototype is worked
// out once per point and the rows take theirs from there, as they were
// when each was worked out for itself: a plug-in's first load spent most of
// its start-up in this (a Bessel series per weight, twice over).
void fill_table() {
    static double points[dense_points];  // the dense prototype in doubles
    for (int32_t q = 0; q < dense_points; q += series_width) {
        double t[series_width], v[series_width];
        for (int32_t i = 0; i < series_width; ++i) t[i] = static_cast<double>(q + i) / L - dense_before;
        prototype8(t, v);
        for (int32_t i = 0; i < series_width && q + i < dense_points; ++i) points[q + i] = v[i];
    }
    double row[2 * K];
    float phase[2][2 * K];  // the last phase's weights, and this one's
    for (int32_t r = 0; r <= L; ++r) {
        double sum = 0;
        for (int32_t j = 0; j < 2 * K; ++j) {
            row[j] = points[r + L * (K - 1 - j + dense_before)];
            sum += row[j];
        }
        float *w = phase[r % 2];
        for (int32_t j = 0; j < 2 * K; ++j) w[j] = static_cast<float>(row[j] / sum);
        if (r > 0) put_row(sinc_table, row_floats, r - 1, phase[(r - 1) % 2], w);
    }
    // The dense prototype as it is (a stretched run's rows are scaled to
    // sum to 1 as they are used).
    for (int32_t q = 0; q < dense_points; ++q) sinc_dense[q] = static_cast<float>(points[q]);
    // The table from speed 0.9 to 1, from its own prototype: row r's tap j
    // at t = r / L + KN - 1 - j (the same double as (r + L (KN - 1 - j)) /
    // L, L being a power of 2), each weight worked out where it is used:
    // the rows share only their ends' points, 2 KN L + 1 points in all.
    float near_phase[2][2 * KN];
    for (int32_t r = 0; r <= L; ++r) {
        double sum = 0;
        static_assert((2 * KN) % series_width == 0, "a row's places go in eights");
        for (int32_t j = 0; j < 2 * KN; j += series_width) {
            double t[series_width];
            for (int32_t i = 0; i < series_width; ++i) t[i] = static_cast<double>(r + L * (KN - 1 - (j + i))) / L;
            near_prototype8(t, row + j);
        }
        for (int32_t j = 0; j < 2 * KN; ++j) sum += row[j];
        float *w = near_phase[r % 2];
        for (int32_t j = 0; j < 2 * KN; ++j) w[j] = static_cast<float>(row[j] / sum);
        if (r > 0) put_row(near_table, near_row_floats, r - 1, near_phase[(r - 1) % 2], w);
    }
}


bool write_array(std::FILE *f, const char *name, const float *v, int32_t n) {
    if (std::fprintf(f, "alignas(64) constexpr float %s[%d] = {\n", name, n) < 0) return false;
    for (int32_t i = 0; i < n; ++i) {
        // %a of the float's exact double value: a literal that is that float.
        if (std::fprintf(f, "%af,%s", static_cast<double>(v[i]), i % 6 == 5 || i + 1 == n ? "\n" : " ") < 0)
            return false;
    }
    return std::fprintf(f, "};\n") >= 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sinc_tables OUTPUT\n");
        return 2;
    }
    fill_table();
    std::FILE *f = std::fopen(argv[1], "w");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fprintf(f, "// The sinc's tables, made by make_sinc_tables from player/sinc_terms.h\n"
                                    "// when the player was built: do not edit.\n") >= 0 &&
                    write_array(f, "sinc_table_made", sinc_table, table_floats) &&
                    write_array(f, "near_table_made", near_table, near_table_floats) &&
                    write_array(f, "sinc_dense_made", sinc_dense, dense_points);
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "make_sinc_tables: could not write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
