#include "runtime/files/async_handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "runtime/files/open_files.h"
#include "runtime/files/read_at.h"
#include "runtime/memory_failures.h"

namespace rt::files {

namespace {

// The handles not yet closed, so that a read through a closed or made-up
// handle is refused instead of touching freed memory. Never destroyed: the
// file service may still give a reference back while the process exits.
struct handle_table {
    std::mutex mutex;
    std::unordered_set<const host_asyncfile *> live;
};

handle_table &handles() {
    static auto *t = new handle_table;
    return *t;
}

}  // namespace

int16_t open_handle(const char *name, int32_t path, int32_t permission, host_asyncfile **handle) {
    if (handle == nullptr) return HOST_PARAM_ERR;
    *handle = nullptr;
    int fd = -1;
    if (const int16_t err = open_for_reading(name, path, permission, fd); err != HOST_NO_ERR) return err;
    struct stat st {};
    const uint64_t device = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_dev) + 1 : 0;
    auto *h = new (std::nothrow) host_asyncfile{fd, device, {1}};
    if (h == nullptr) {
        ::close(fd);
        return HOST_MEM_ERR;
    }
    try {
        std::lock_guard<std::mutex> lock(handles().mutex);
        handles().live.insert(h);
    } catch (...) {
        ::close(fd);
        delete h;
        return HOST_MEM_ERR;
    }
    count_open();
    *handle = h;
    return HOST_NO_ERR;
}

bool forget_handle(host_asyncfile *h) {
    {
        std::lock_guard<std::mutex> lock(handles().mutex);
        if (h == nullptr || handles().live.erase(h) == 0) return false;
    }
    count_closed();
    return true;
}

host_asyncfile *acquire(host_asyncfile *h) {
    std::lock_guard<std::mutex> lock(handles().mutex);
    if (h == nullptr || handles().live.count(h) == 0) return nullptr;
    h->references.fetch_add(1, std::memory_order_relaxed);
    return h;
}

void release(host_asyncfile *h) {
    if (h->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ::close(h->fd);
        delete h;
    }
}

int16_t read_now(async_params *p) {
    host_asyncfile *h = acquire(p->file);
    if (h == nullptr || !valid_read(p)) {
        if (h != nullptr) release(h);
        p->result = HOST_PARAM_ERR;
        return HOST_PARAM_ERR;
    }
    p->result = read_at(h->fd, p->buffer, p->count, p->position);
    release(h);
    return static_cast<int16_t>(p->result);
}

host_async_callback *callback_for(async_routine routine) {
    static std::mutex mutex;
    // Made on first use, without throwing: a failure here is a failure to
    // register the class, which the host must see as one (an exception
    // would pass through the plug-in's main and leave its class half made).
    static std::vector<std::unique_ptr<host_async_callback>> *made = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (made == nullptr) made = new (std::nothrow) std::vector<std::unique_ptr<host_async_callback>>;
    if (made == nullptr) {
        rt::detail::note_memory_failure("a completion handle");
        return nullptr;
    }
    for (const auto &c : *made)
        if (c->routine == routine) return c.get();
    try {
        made->push_back(std::make_unique<host_async_callback>(host_async_callback{routine}));
    } catch (...) {
        // Told of, so that a class being registered without its handle is
        // refused as a whole rather than kept with reads that never end.
        rt::detail::note_memory_failure("a completion handle");
        return nullptr;
    }
    return made->back().get();
}

}  // namespace rt::files
