// The classic resource and file-reference calls. A resource file is opened
// with path_openresfile (host/files.h); a data fork with path_openfile.
// [main thread]
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The current resource file, and making one current. 0 when none is open.
int16_t CurResFile(void);
void UseResFile(int16_t resfile);

// The resource of that type and id in the current resource file: a handle (a
// pointer to the pointer to its bytes), or null. The bytes stay valid until
// the file is closed; the block is padded with zero bytes to at least 256
// bytes beyond the resource's start, so a length-prefixed text can always be
// read whole.
char **Get1Resource(uint32_t type, int16_t id);
// The length in bytes of the resource a handle from Get1Resource holds (its
// own length, not the padding after it); 0 for a null handle or one that no
// open resource file gave out.
int32_t GetHandleSize(char **handle);

// The decimal value of a length-prefixed text (a length byte, then the
// characters): an optional sign, then digits; reading stops at any other
// character.
void StringToNum(const unsigned char *text, int32_t *value);

void CloseResFile(int16_t resfile);

// The length in bytes of the fork open under the reference.
int16_t GetEOF(int16_t refnum, int32_t *eof);
int16_t FSClose(int16_t refnum);

#ifdef __cplusplus
}  // extern "C"
#endif
