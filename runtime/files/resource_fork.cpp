#include "runtime/files/resource_fork.h"

#include "host/files.h"
#include "runtime/files/byte_order.h"

namespace rt::files {

// [any thread]
const resource_entry *resource_map::find(uint32_t type, int16_t id) const {
    for (const resource_entry &e : entries)
        if (e.type == type && e.id == id) return &e;
    return nullptr;
}

namespace {

// True when [offset, offset + length) lies within [0, size): 64-bit sums, so
// no stated value can wrap.
// [any thread]
bool within(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

constexpr uint32_t map_header = 28;   // header copy, next map, file reference, attributes, two offsets
constexpr uint32_t type_entry = 8;
constexpr uint32_t reference_entry = 12;

// [any thread]
int16_t parse_map(const uint8_t *fork, size_t size, resource_map &out) {
    if (fork == nullptr || size < 16) return HOST_MAP_READ_ERR;
    const uint64_t data_offset = be32(fork);
    const uint64_t map_offset = be32(fork + 4);
    const uint64_t data_length = be32(fork + 8);
    const uint64_t map_length = be32(fork + 12);
    if (!within(data_offset, data_length, size) || !within(map_offset, map_length, size) ||
        map_length < map_header)
        return HOST_MAP_READ_ERR;
    const uint8_t *map = fork + map_offset;
    const uint64_t type_list = be16(map + 24);
    if (!within(type_list, 2, map_length)) return HOST_MAP_READ_ERR;
    // The count is stored less one: 0xFFFF for an empty list.
    const uint64_t types = (be16(map + type_list) + 1u) & 0xFFFFu;
    if (!within(type_list + 2, types * type_entry, map_length)) return HOST_MAP_READ_ERR;

    // Each reference of a sane map takes 12 bytes of it; types whose lists
    // overlap could otherwise make a map of a few kilobytes name billions.
    const uint64_t most_references = map_length / reference_entry;
    uint64_t references = 0;
    for (uint64_t t = 0; t < types; ++t) {
        const uint8_t *te = map + type_list + 2 + t * type_entry;
        const uint32_t type = be32(te);
        const uint64_t refs = uint64_t(be16(te + 4)) + 1;
        const uint64_t list = type_list + be16(te + 6);
        if (!within(list, refs * reference_entry, map_length)) return HOST_MAP_READ_ERR;
        references += refs;
        if (references > most_references) return HOST_MAP_READ_ERR;
        for (uint64_t r = 0; r < refs; ++r) {
            const uint8_t *re = map + list + r * reference_entry;
            const uint64_t at = be24(re + 5);  // from the start of the resource data
            if (!within(at, 4, data_length)) return HOST_MAP_READ_ERR;
            const uint64_t length = be32(fork + data_offset + at);
            if (!within(at + 4, length, data_length)) return HOST_MAP_READ_ERR;
            out.entries.push_back({type, int16_t(be16(re)), uint32_t(data_offset + at + 4),
                                   uint32_t(length)});
        }
    }
    return HOST_NO_ERR;
}

}  // namespace

// A damaged map gives no entries at all, not the ones read before the damage.
// [any thread]
int16_t parse_resource_fork(const uint8_t *fork, size_t size, resource_map &out) {
    out.entries.clear();
    const int16_t err = parse_map(fork, size, out);
    if (err != HOST_NO_ERR) out.entries.clear();
    return err;
}

}  // namespace rt::files
