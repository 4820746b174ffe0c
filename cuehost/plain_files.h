// The files cuehost itself reads and writes (documents, dumps, the script):
// only regular files, opened so that nothing ever waits for a FIFO's other
// end or a device.
#pragma once

#include <string>

namespace cuehost {

// Replaces the file's bytes with the text. False, with *why set ("not a
// regular file", or the system's reason), when it cannot; a file that is not
// a regular one is left as it was.
bool write_regular_file(const std::string &path, const char *bytes, size_t size, std::string *why);

// The file's bytes. False, with *why set, when it is not a regular file or
// cannot be read, or there is no memory for its text.
bool read_regular_file(const std::string &path, std::string &out, std::string *why);

}  // namespace cuehost
