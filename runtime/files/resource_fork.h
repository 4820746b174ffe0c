// The reader of a classic resource fork: the header, the map, the type list
// and the reference lists, each offset and length checked against the fork's
// length before it is used. [any thread]
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rt::files {

struct resource_entry {
    uint32_t type;
    int16_t id;
    uint32_t offset;   // of the resource's bytes (after its length word) in the fork
    uint32_t length;
};

struct resource_map {
    std::vector<resource_entry> entries;
    const resource_entry *find(uint32_t type, int16_t id) const;
};

// 0 and the map, or -199 (HOST_MAP_READ_ERR) when any part of the header or
// the map points outside the fork or overlaps what it must not.
int16_t parse_resource_fork(const uint8_t *fork, size_t size, resource_map &out);

}  // namespace rt::files
