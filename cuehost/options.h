// The command line of cuehost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cuehost {

struct options {
    std::vector<std::string> path;     // -p/--path, in order
    std::vector<std::string> plugins;  // --plugins, in order
    bool strict = false;
    bool help = false;
    bool version = false;
    std::string script;  // empty or "-": standard input
    // The audio engine's settings (options_audio.cpp).
    double rate = 44100;
    int32_t block = 64;
    bool jack = false;
    bool connect = true;  // --no-connect: leave the JACK ports unconnected
};

// False with *err set for a usage error.
bool parse_options(int argc, char **argv, options &out, std::string *err);

const char *usage_text();

// --rate, --block and --audio at argv[i] (taking its value from the next
// word or after '='): 1 when taken, 0 when argv[i] is none of them, -1 with
// *err set for a missing or bad value.
int parse_audio_option(int argc, char **argv, int &i, options &out, std::string *err);

}  // namespace cuehost
