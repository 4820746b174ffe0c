// The command line of cuehost.
#pragma once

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
};

// False with *err set for a usage error.
bool parse_options(int argc, char **argv, options &out, std::string *err);

const char *usage_text();

}  // namespace cuehost
