/*
 * Loops over pread until the whole count has arrived; the record check rejects negative counts,
 * which the cast to size_t would turn into huge ones.
 */
#include "runtime/files/read_at.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace rt::files {

int32_t read_at(int fd, char *buffer, int32_t count, int32_t position) {
    size_t left = static_cast<size_t>(count);
    off_t at = position;
    while (left > 0) {
        // The offset is passed explicitly, so the descriptor's own position is neither used nor
        // moved.
        const ssize_t got = ::pread(fd, buffer, left, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return HOST_IO_ERR;
        if (got == 0) return HOST_EOF_ERR;
        buffer += got;
        left -= static_cast<size_t>(got);
        at += got;
    }
    return HOST_NO_ERR;
}

bool valid_read(const async_params *p) {
    return p->count >= 0 && p->position >= 0 && (p->buffer != nullptr || p->count == 0);
}

}  // namespace rt::files
