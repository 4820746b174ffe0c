// The audio engine's options: --rate HZ, --block N, --audio none|jack,
// --no-connect.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cuehost/options.h"

namespace cuehost {

// i is the caller's loop index: it moves by one when the value is a word of its own, and stays put
// for "--rate=48000" or when 0 is returned. Each setting is stored only after its value passes,
// and a repeated option replaces the earlier one.
int parse_audio_option(int argc, char **argv, int &i, options &out, std::string *err) {
    static const char *const names[] = {"--rate", "--block", "--audio"};
    const char *arg = argv[i];
    if (std::strcmp(arg, "--no-connect") == 0) {
        out.connect = false;
        return 1;
    }
    int which = -1;
    const char *v = nullptr;
    for (int k = 0; k < 3; ++k) {
        const size_t n = std::strlen(names[k]);
        if (std::strcmp(arg, names[k]) == 0) {
            which = k;
            if (i + 1 >= argc) {
                *err = std::string("option ") + arg + " needs a value";
                return -1;
            }
            v = argv[++i];
        } else if (std::strncmp(arg, names[k], n) == 0 && arg[n] == '=') {
            which = k;
            v = arg + n + 1;
        }
        if (which >= 0) break;
    }
    if (which < 0) return 0;
    char *end = nullptr;
    if (which == 0) {
        // end shows how far the number reached: "44.1e3" is read whole as 44100, while "44100Hz"
        // stops at the H and is refused. strtod also accepts "nan", which would slip past both
        // range comparisons, hence the isfinite test.
        const double hz = std::strtod(v, &end);
        // The engine's range; a rate need not be whole, but a WAVE header
        // records it rounded.
        if (end == v || *end != '\0' || !std::isfinite(hz) || hz < 1000 || hz > 768000) {
            *err = std::string("--rate ") + v + ": a rate from 1000 to 768000 Hz";
            return -1;
        }
        out.rate = hz;
    } else if (which == 1) {
        // A number too big for long comes back as the largest or smallest long, so the range test
        // refuses it too. The same range makes the narrowing to int32_t lossless.
        const long n = std::strtol(v, &end, 10);
        if (end == v || *end != '\0' || n < 1 || n > 8192) {
            *err = std::string("--block ") + v + ": a block of 1 to 8192 frames";
            return -1;
        }
        out.block = static_cast<int32_t>(n);
    } else {
        if (std::strcmp(v, "none") == 0) {
            out.jack = false;
        } else if (std::strcmp(v, "jack") == 0) {
            out.jack = true;
        } else {
            *err = std::string("--audio ") + v + ": none or jack";
            return -1;
        }
    }
    return 1;
}

}  // namespace cuehost
