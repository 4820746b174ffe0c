// The host's file search, open dialog, sound-file information and
// asynchronous read services.
//
// Paths. A path is a 32-bit word of which the low 16 bits name a folder that
// the host knows; 0 means none. A name with a path is looked for in that
// folder; with path 0, a name with a '/' in it is a path of its own
// (relative to the current folder).
//
// Errors are the classic 16-bit codes, returned widened with their sign:
//     0     no error
//    -4     the file's encoding is one the host cannot read as frames, or
//           its sizes do not fit the record's 32-bit words
//   -36     I/O error, and the default error of an injected read fault
//   -39     end of file: the file ends before what was asked for
//   -42     too many files open: the process has no descriptor left
//   -43     file not found
//   -50     bad argument (null pointer, name of more than 255 characters)
//   -54     permission denied
//  -108     out of memory (also: no reference number left to open a fork with)
//  -128     the user cancelled the open dialog (open_dialog only)
//  -193     the file has no resource fork
//  -199     the resource fork's map is damaged
//  -208     not a sound file of the expected kind, or its header is damaged
#pragma once

#include <stdint.h>

#include "sound_info.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HOST_NO_ERR = 0,
    HOST_UNIMP_ERR = -4,
    HOST_IO_ERR = -36,
    HOST_EOF_ERR = -39,
    HOST_TMFO_ERR = -42,
    HOST_FNF_ERR = -43,
    HOST_PARAM_ERR = -50,
    HOST_PERM_ERR = -54,
    HOST_MEM_ERR = -108,
    HOST_RES_FORK_ERR = -193,
    HOST_MAP_READ_ERR = -199,
    HOST_BAD_FORMAT_ERR = -208,
};

// A name buffer holds a name of at most 255 characters and its zero byte.
enum { HOST_NAME_BUFFER = 256, HOST_DIALOG_BUFFER = 128 };

// Looks for the file: a name with a '/' as the path it is, any other name in
// the search path's folders in order. Only a file whose type (from its
// content: "AIFF", "AIFC", "WAVE", "NxTS", or "Sd2f" from its resource fork)
// is in the list is found. 0: found; name then holds the name as found (the
// name as given), *path and *type are set. Otherwise not found. [main thread]
int16_t locatefile_extended(char *name, int32_t *path, uint32_t *type,
                            const uint32_t *types, int32_t count);

// Asks the user for a file of a type in the list. 0: a file was chosen; name
// (a buffer of HOST_DIALOG_BUFFER bytes), *path and *type are set. Otherwise
// cancelled: -128, or -50 for a null argument. [main thread]
int16_t open_dialog(char *name, int32_t *path, uint32_t *type,
                    const uint32_t *types, int32_t count);

// Reads the header of an AIFF/AIFF-C ("AIFF"), NeXT/Sun ("ULAW") or WAVE
// ("WAVE") file and fills the record. [main thread]
int16_t sndfile_info(const char *name, int32_t path, uint32_t type, sound_info *info);

// Opens the data fork for reading; *refnum is then its reference.
int16_t path_openfile(const char *name, int32_t path, int16_t *refnum, int32_t permission);

// Opens the resource fork (host/resources.h); *resfile is then its
// reference, or -1 when it could not be opened.
int16_t path_openresfile(const char *name, int32_t path, int16_t *resfile, int32_t permission);

// ---------------------------------------------------------------- asynchronous reads

typedef struct host_asyncfile host_asyncfile;
typedef struct host_async_callback host_async_callback;

// A read's parameters. The host makes the record (asyncfile_params_new); the
// caller fills it and gives it back (asyncfile_params_free).
typedef struct async_params {
    host_asyncfile *file;           // the handle read through
    int32_t flags;                  // ASYNC_SYNCHRONOUS
    int32_t count;                  // bytes to read
    char *buffer;                   // where they go
    int32_t position;               // bytes from the start of the file
    host_async_callback *callback;  // completion routine of an asynchronous read
    void *user_data;                // the caller's
    int32_t result;                 // 0, or a negative error; set before the callback runs
    // The engine frame (sys_getframe) by which the caller needs the bytes.
    // The file service serves each device's reads earliest need first, 0
    // (as soon as possible, the default) before all, equal needs in the
    // order asked; a device whose reads do not come back holds only its own
    // share of the service.
    int64_t need;
} async_params;

enum {
    // The read is done when asyncfile_read returns; no completion routine runs.
    ASYNC_SYNCHRONOUS = 1,
};

typedef void (*async_routine)(async_params *p);

// Opens the file for asynchronous reading: a name and path, permission 1
// (read), flags 0, the handle's address, mode 2. [main thread]
int16_t asyncfile_create(const char *name, int32_t path, int32_t permission,
                         int32_t flags, host_asyncfile **handle, int32_t mode);
// Closes the handle. No read on it may be outstanding. [main thread]
int16_t asyncfile_close(host_asyncfile *handle);

// A completion handle for the routine; lives as long as the host.
host_async_callback *asyncfile_callback_new(async_routine routine);

async_params *asyncfile_params_new(void);        // [any thread]
void asyncfile_params_free(async_params *p);     // [any thread]

// Starts the read. An asynchronous read runs on the file service, which then
// calls the completion routine exactly once, in the file-service context,
// with the record's result set: 0, or a negative error when the read failed or
// the file ended before count bytes. A synchronous read is done when this
// returns, with the result in the record and returned. [any thread]
int16_t asyncfile_read(async_params *p);

#ifdef __cplusplus
}  // extern "C"
#endif
