/*
 * Turns the command line into an options struct and holds the help text. parse_options walks the
 * words from left to right, offers each option word first to parse_audio_option and then to its
 * own tests, and takes what is left as the script. Helpers that consume a separate value move the
 * shared loop index forward, so the loop never sees that word again. The first error ends the
 * walk, leaving in the struct whatever was stored before it.
 */
#include "cuehost/options.h"

#include <cstring>

namespace cuehost {

// One literal serves both --help and the report of a usage error. The defaults it quotes for
// --rate and --block repeat the initial values in the options struct, so change both together.
const char *usage_text() {
    return "usage: cuehost [OPTIONS] [SCRIPT | -]\n"
           "Runs the commands of SCRIPT (standard input without SCRIPT, or with -).\n"
           "\n"
           "  -p DIR, --path DIR   append DIR to the file search path (repeatable)\n"
           "  --plugins DIR        look for plug-ins in DIR first (repeatable)\n"
           "  --strict             exit status 1 when any error line was printed\n"
           "  --rate HZ            the audio engine's sample rate (default 44100)\n"
           "  --block N            frames per audio block (default 64)\n"
           "  --audio none|jack    real-time output while dsp is on: paced by the\n"
           "                       clock (none, default) or a JACK server's client,\n"
           "                       whose ports are connected to the playback ports\n"
           "  --no-connect         leave the JACK client's ports unconnected\n"
           "  -h, --help           show this text and exit\n"
           "  --version            show the version and exit\n"
           "\n"
           "Commands that deal with time (README.md lists every command):\n"
           "  render SECONDS       with audio off, run SECONDS of audio (whole blocks,\n"
           "                       rounded up) as fast as it can; what the blocks report\n"
           "                       is printed after each block, before the next line\n"
           "  at FRAMES COMMAND... run COMMAND inside the next render, before the block\n"
           "                       that holds the frame FRAMES frames from now; what it\n"
           "                       sends takes effect at that frame of the block\n"
           "  wait SECONDS         let SECONDS of real time pass, handling what comes\n"
           "  sync [SECONDS]       wait until no work is pending: scheduled calls, reads,\n"
           "                       deferred calls, and a cue playing with audio on (it\n"
           "                       waits for its end); after SECONDS (default 10) it\n"
           "                       prints \"error: cuehost: sync timed out\" and goes on\n";
}

// err is written without a null test, so callers must pass a string. --help and --version only set
// flags here, and a bad word after them still fails the parse.
bool parse_options(int argc, char **argv, options &out, std::string *err) {
    bool have_script = false;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // The value of an option given as its own word or after '='.
        auto value = [&](const char *longname, const char *shortname, std::string &v) -> int {
            const size_t n = std::strlen(longname);
            // The next word is taken whatever it looks like: "--path --strict" makes "--strict"
            // the folder.
            if (std::strcmp(arg, longname) == 0 || (shortname != nullptr && std::strcmp(arg, shortname) == 0)) {
                if (i + 1 >= argc) {
                    *err = std::string("option ") + arg + " needs a folder";
                    return -1;
                }
                v = argv[++i];
                return 1;
            }
            // The test for '=' keeps a longer word such as "--pathx" from matching "--path". Only
            // the long name has this form, so "-p=DIR" ends as an unknown option.
            if (std::strncmp(arg, longname, n) == 0 && arg[n] == '=') {
                v = arg + n + 1;
                return 1;
            }
            return 0;
        };
        // A lone "-" fails this test and falls through to be the script, which run() reads as
        // standard input.
        if (!options_end && arg[0] == '-' && arg[1] != '\0') {
            std::string v;
            int r = 0;
            if (std::strcmp(arg, "--") == 0) {
                // From here on a word such as "-x.txt" is a script name, not an option.
                options_end = true;
                continue;
            }
            if ((r = parse_audio_option(argc, argv, i, out, err)) != 0) {
                if (r < 0) return false;
            } else if ((r = value("--path", "-p", v)) != 0) {
                if (r < 0) return false;
                out.path.push_back(v);
            } else if ((r = value("--plugins", nullptr, v)) != 0) {
                if (r < 0) return false;
                out.plugins.push_back(v);
            } else if (std::strcmp(arg, "--strict") == 0) {
                out.strict = true;
            } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                out.help = true;
            } else if (std::strcmp(arg, "--version") == 0) {
                out.version = true;
            } else {
                *err = std::string("unknown option ") + arg;
                return false;
            }
            continue;
        }
        // A flag is kept because an empty script name also counts as one given, which out.script
        // alone could not show.
        if (have_script) {
            *err = std::string("more than one script: ") + out.script + " and " + arg;
            return false;
        }
        have_script = true;
        out.script = arg;
    }
    return true;
}

}  // namespace cuehost
