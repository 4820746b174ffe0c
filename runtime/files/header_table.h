// The sound-header readers, one per format family, behind one table of entry
// points: sndfile_info and the type detection of the file search pick a reader
// here and know nothing of any format. [any thread]
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/sound_info.h"
#include "runtime/files/file_source.h"

namespace rt::files {

// What a reader learns from a header, before the checks common to all
// formats (sound_layout_finish) make a sound_info of it.
struct sound_layout {
    double sample_rate = 0;
    uint32_t channels = 0;
    uint32_t sample_size = 0;   // bytes of one sample's container
    uint32_t format = 0;        // "NONE", "fl32", "fl64", "ulaw", "alaw"
    int32_t extra_info = 0;     // SOUND_LITTLE_ENDIAN, SOUND_UNSIGNED
    uint64_t data_offset = 0;
    uint64_t data_bytes = 0;    // as the header states it, before clamping
    bool data_to_end = false;   // the header leaves the size open: to the end of the file
    // Why the file is refused, when a reader or the common checks can say
    // more than the error code does; sndfile_info prints it.
    char why[112] = {};
};

// Sets layout.why (printf-style) and returns the code, for `return refuse(...)`.
int16_t refuse(sound_layout &layout, int16_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The most channels a reader takes: more cannot be honoured by anything that
// plays the file, and a header that states more is taken as hostile.
constexpr uint32_t max_channels = 1024;

// The first bytes a reader needs to recognise its family.
constexpr size_t sniff_bytes = 12;

struct header_reader {
    const char *family;         // for messages
    uint32_t info_type;         // the sndfile_info type that selects it
    // The file's type from its first bytes ("AIFF", "AIFC", "WAVE", "NxTS"),
    // or 0 when they are not this family's.
    uint32_t (*content_type)(const uint8_t *head, size_t n);
    // 0 and the layout, or the host's error.
    int16_t (*read)(const file_source &file, sound_layout &out);
};

// The reader whose family the first bytes belong to, or null.
const header_reader *reader_for_content(const uint8_t *head, size_t n);
// The reader that a sndfile_info type asks for ("AIFF"/"AIFC", "WAVE"/".WAV",
// "ULAW"/"NxTS"), or null.
const header_reader *reader_for_type(uint32_t type);

// The readers themselves (aiff_header.cpp, wave_header.cpp, next_header.cpp).
extern const header_reader aiff_reader;
extern const header_reader wave_reader;
extern const header_reader next_reader;

// The checks and clamps every format shares; fills the record on success.
int16_t sound_layout_finish(sound_layout &layout, uint64_t file_size, sound_info &info);

// Chunked formats: the most chunks a walk looks at before it gives up on the
// file as damaged, so that a file of millions of empty chunks is refused
// rather than walked for minutes.
constexpr int max_chunks = 4096;

}  // namespace rt::files
