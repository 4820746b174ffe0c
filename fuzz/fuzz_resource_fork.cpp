// The resource-fork and AppleDouble readers on arbitrary bytes: the input is
// `._NAME` beside an empty file, opened as its resource fork.
#include <cstring>

#include "fuzz/fuzz_scratch.h"
#include "host/files.h"
#include "host/fourcc.h"
#include "host/resources.h"

// Feeds each input to the resource-fork reader through a pair of scratch files whose names stay
// the same for the whole process; only the fork is rewritten per run. An accepted fork is searched
// for resources and their bytes are read, then the file-locating call gets the same pair.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string file = [] {
        const std::string f = fuzz::scratch_folder() + "/take";
        fuzz::write_input(f, nullptr, 0);
        return f;
    }();
    static const std::string fork = fuzz::scratch_folder() + "/._take";
    fuzz::write_input(fork, data, size);

    int16_t rf = 0;
    if (path_openresfile(file.c_str(), 0, &rf, 1) == HOST_NO_ERR) {
        // The current resource file is process-wide state, so it is put back after closing and one
        // input can't affect the next.
        const int16_t before = CurResFile();
        UseResFile(rf);
        for (int16_t id = 1000; id <= 1002; ++id) {
            if (char **h = Get1Resource(fourcc("STR "), id)) {
                int32_t v = 0;
                StringToNum(reinterpret_cast<const unsigned char *>(*h), &v);
                // The promised padding: 256 bytes past the start are readable.
                volatile char last = (*h)[255];
                (void)last;
            }
        }
        for (const uint32_t type : {fourcc("sdML"), fourcc("STR#"), fourcc("snd "), fourcc("\0\0\0\0")})
            for (const int16_t id : {int16_t(-1), int16_t(0), int16_t(128), int16_t(1000)})
                if (char **h = Get1Resource(type, id)) {
                    // The volatile read keeps the compiler from dropping the access, so a memory
                    // checker can see a bad pointer.
                    volatile char first = (*h)[0];
                    (void)first;
                }
        CloseResFile(rf);
        UseResFile(before);
    } else if (rf != -1) {
        // A failed open must set the reference number to -1; anything else counts as a crash.
        __builtin_trap();
    }
    static const uint32_t types[] = {fourcc("Sd2f")};
    char name[HOST_NAME_BUFFER] = {};
    std::memcpy(name, file.c_str(), file.size() < sizeof name - 1 ? file.size() : sizeof name - 1);
    int32_t path = 0;
    uint32_t type = 0;
    locatefile_extended(name, &path, &type, types, 1);
    return 0;
}
