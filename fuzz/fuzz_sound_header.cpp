// The sound-header readers on arbitrary bytes: sndfile_info with every type,
// and the type detection of locatefile_extended.
#include <cstring>

#include "fuzz/fuzz_scratch.h"
#include "host/files.h"
#include "host/fourcc.h"

// Rewrites one scratch file with each input and parses it under three type codes in turn.
// Rejecting the input is a valid result; accepting it with inconsistent sizes or a range beyond
// the input traps. Type detection then runs on the same file, and only crashes count there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string file = fuzz::scratch_folder() + "/sound";
    fuzz::write_input(file, data, size);

    static const uint32_t types[] = {fourcc("AIFF"), fourcc("Sd2f"), fourcc("AIFC"), fourcc("NxTS"),
                                     fourcc("ULAW"), fourcc("WAVE"), fourcc(".WAV")};
    for (const uint32_t type : {fourcc("AIFF"), fourcc("WAVE"), fourcc("ULAW")}) {
        sound_info info;
        if (sndfile_info(file.c_str(), 0, type, &info) == HOST_NO_ERR) {
            // What a player relies on: whole frames inside the file.
            if (info.channels <= 0 || info.sample_size <= 0 || info.sample_rate < 1 ||
                info.frame_size != info.channels * info.sample_size ||
                info.data_size != info.frames * info.frame_size || info.data_offset < 0 ||
                uint64_t(info.data_offset) + uint64_t(info.data_size) > size ||
                info.file_name[sizeof info.file_name - 1] != '\0')
                __builtin_trap();
        }
    }
    // Zero-filled, and the copy stops one byte short of the end, so the name stays terminated even
    // when a long scratch path is cut.
    char name[HOST_NAME_BUFFER] = {};
    std::memcpy(name, file.c_str(), file.size() < sizeof name - 1 ? file.size() : sizeof name - 1);
    int32_t path = 0;
    uint32_t type = 0;
    locatefile_extended(name, &path, &type, types, 7);
    return 0;
}
