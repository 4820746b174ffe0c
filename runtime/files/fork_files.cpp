/*
 * Finds a file's resource fork in one of three places, tried in order: the system's own fork path,
 * a `._` file beside it, then a file in `.AppleDouble`. The candidate is read whole through
 * file_source, and its fork bytes end up in the caller's fork_file. A Finder type can come out
 * even when the returned code is an error.
 */
#include "runtime/files/fork_files.h"

#include <sys/stat.h>

#include "host/files.h"
#include "runtime/files/apple_double.h"
#include "runtime/files/file_source.h"

namespace rt::files {

namespace {

bool exists(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int16_t read_all(const std::string &p, std::vector<uint8_t> &out) {
    file_source src;
    if (const int16_t err = src.open(p)) return err;
    // Checked before the resize, so the file's length cannot ask for more than max_fork_file
    // bytes.
    if (src.size() > max_fork_file) return HOST_MAP_READ_ERR;
    out.resize(size_t(src.size()));
    if (!out.empty() && !src.read(0, out.data(), out.size())) return HOST_IO_ERR;
    return HOST_NO_ERR;
}

// `._NAME` or `.AppleDouble/NAME`: AppleDouble by its magic, else a bare fork.
int16_t read_sidecar(const std::string &p, fork_file &out) {
    std::vector<uint8_t> bytes;
    if (const int16_t err = read_all(p, bytes)) return err;
    if (!is_apple_double(bytes.data(), bytes.size())) {
        out.has_fork = true;
        out.fork = std::move(bytes);
        return HOST_NO_ERR;
    }
    apple_double_entries e;
    if (const int16_t err = parse_apple_double(bytes.data(), bytes.size(), e)) return err;
    // Set before the fork check, since content_type uses it even after an error.
    out.finder_type = e.finder_type;
    if (!e.has_fork) return HOST_RES_FORK_ERR;
    out.has_fork = true;
    // Offset 82 and length 300 copy bytes 82 to 381; assign itself checks no bounds.
    out.fork.assign(bytes.begin() + e.fork_offset, bytes.begin() + e.fork_offset + e.fork_length);
    return HOST_NO_ERR;
}

}  // namespace

int16_t find_fork(const std::string &file, fork_file &out) {
    out = {};
    // "snd/a.sd2" gives "snd/" and "a.sd2", so the sidecars are "snd/._a.sd2" and
    // "snd/.AppleDouble/a.sd2".
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);

    // Where the system keeps real forks; elsewhere opening it fails (ENOTDIR).
    const std::string named = file + "/..namedfork/rsrc";
    if (exists(named)) {
        std::vector<uint8_t> bytes;
        // An empty or unreadable fork falls through to the sidecars.
        if (read_all(named, bytes) == HOST_NO_ERR && !bytes.empty()) {
            out.has_fork = true;
            out.fork = std::move(bytes);
            return HOST_NO_ERR;
        }
    }
    const std::string beside = folder + "._" + leaf;
    // The first sidecar present decides: its error is returned without trying `.AppleDouble`.
    if (exists(beside)) return read_sidecar(beside, out);
    const std::string double_folder = folder + ".AppleDouble/" + leaf;
    if (exists(double_folder)) return read_sidecar(double_folder, out);
    return HOST_RES_FORK_ERR;
}

}  // namespace rt::files
