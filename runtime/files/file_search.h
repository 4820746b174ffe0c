// Paths and the file search: the folders behind path words, the search path,
// the rule that turns a name and a path word into a file, and the type a
// file's content gives it. [main thread]
#pragma once

#include <cstdint>
#include <string>

namespace rt::files {

// 0 when name is a usable name (not null, at most 255 characters, looked at
// no further than its 256-byte buffer), else -50.
int16_t check_name(const char *name);

// The file a name stands for under a path word: a name with a '/' as it is,
// a bare name in the path's folder (path 0: the current folder). False when
// the path word names no folder the runtime knows.
bool resolve(const char *name, int32_t path, std::string &out);

// A folder as path words keep it: as given, less a trailing '/', so that "a"
// and "a/" share a word.
std::string folder_key(const std::string &folder);

// The name's last component, as sound_info's file_name gets it.
std::string leaf_name(const char *name);

// The type a file's content gives it: "AIFF", "AIFC", "WAVE", "NxTS", "Sd2f",
// or 0 when it is none of these or cannot be read. When the file itself could
// not be opened, *open_error (when given) gets the code of why.
uint32_t content_type(const std::string &file, int16_t *open_error = nullptr);

// True when the list holds the type; ".WAV" stands for "WAVE" and "ULAW" for
// "NxTS", since no content gives those two codes.
bool type_listed(uint32_t type, const uint32_t *types, int32_t count);

}  // namespace rt::files
