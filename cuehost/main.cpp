// cuehost: the command-line host. Loads plug-in classes, runs a script of
// commands against their objects, and prints what they print and send.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <filesystem>
#include <string>

#include "cuehost/options.h"
#include "cuehost/session.h"
#include "runtime/audio/engine.h"
#include "runtime/runtime.h"

#ifndef CUEDEX_VERSION
#define CUEDEX_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace {

// How long the end of the program waits for loads still in flight before it
// reports what is left: long enough for any read of a test or a demo, short
// enough that a stuck read does not hang a script run forever.
constexpr double drain_seconds = 10.0;

std::string absolute_folder(const std::string &folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder.empty() ? "." : folder, ec);
    return ec ? folder : p.lexically_normal().string();
}

// ../plugins next to the program, found through the link the kernel keeps
// to it; nothing when that cannot be read.
std::string default_plugin_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path().parent_path() / "plugins").lexically_normal().string();
}

}  // namespace

namespace {

int run(int argc, char **argv) {
    cuehost::options opt;
    std::string err;
    if (!cuehost::parse_options(argc, argv, opt, &err)) {
        std::fprintf(stderr, "error: cuehost: %s\n%s", err.c_str(), cuehost::usage_text());
        return 2;
    }
    if (opt.help) {
        std::fputs(cuehost::usage_text(), stdout);
        return 0;
    }
    if (opt.version) {
        std::printf("cuehost %s\n", CUEDEX_VERSION);
        return 0;
    }

    const bool from_stdin = opt.script.empty() || opt.script == "-";
    int fd = STDIN_FILENO;
    if (!from_stdin) {
        std::error_code ec;
        if (fs::is_directory(opt.script, ec)) {
            std::printf("error: cuehost: cannot read %s: it is a folder\n", opt.script.c_str());
            return 2;
        }
        fd = ::open(opt.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("error: cuehost: cannot read %s: %s\n", opt.script.c_str(), std::strerror(errno));
            return 2;
        }
    }

    cuehost::session session;
    // Without its threads the host cannot run a script at all. What did
    // start is left running: the process ends at once, and nothing of it is
    // joined.
    try {
        rt::start();
    } catch (const std::exception &e) {
        std::printf("error: cuehost: cannot start the host's threads: %s\n", e.what());
        std::fflush(stdout);
        std::_Exit(1);
    }
    try {
        cuehost::install_console(session);
    } catch (const std::bad_alloc &) {
        std::puts("error: cuehost: out of memory while starting");
        std::fflush(stdout);
        std::_Exit(1);
    }
    {
        std::string audio_err;
        rt::audio_settings settings;
        settings.rate = opt.rate;
        settings.block = opt.block;
        settings.device = opt.jack ? rt::audio_device::jack : rt::audio_device::none;
        settings.connect = opt.connect;
        if (!rt::audio_configure(settings, &audio_err)) {
            std::printf("error: cuehost: --audio: %s\n", audio_err.c_str());
            rt::stop(0);
            return 2;
        }
    }
    for (const std::string &folder : opt.plugins) rt::add_plugin_folder(absolute_folder(folder));
    const std::string own = default_plugin_folder();
    if (!own.empty()) rt::add_plugin_folder(own);

    rt::clear_search_path();
    rt::add_search_folder(absolute_folder(from_stdin ? "." : fs::path(opt.script).parent_path().string()));
    for (const std::string &folder : opt.path) rt::add_search_folder(absolute_folder(folder));

    const bool read_all = cuehost::run_stream(session, fd, from_stdin && isatty(STDIN_FILENO) ? "cuehost> " : nullptr);
    if (!from_stdin) ::close(fd);

    // Reads a script left held would keep the drain waiting for nothing:
    // the end lets them run, so that their loads end like any other.
    rt::hold_reads(false);
    rt::stop(drain_seconds);
    std::fflush(stdout);
    if (!read_all) return 2;
    return opt.strict && session.error_seen.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

// Out of memory before the script runs, nothing can be done but say so; the
// script's own commands and the host's services report theirs and go on.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::puts("error: cuehost: out of memory");
        std::fflush(stdout);
        // What the start had made (the threads, the engine's first graph)
        // goes back, so that even this ending leaves nothing behind.
        try {
            rt::stop(0);
        } catch (...) {
        }
        return 1;
    }
}
