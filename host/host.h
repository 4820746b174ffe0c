// The host's object, message, memory and scheduling services: the one
// interface a plug-in class is compiled against. A plug-in includes this file
// (and the other headers of host/) and nothing else of the host.
//
// Everything here has C linkage; the runtime in runtime/ implements it and a
// test may stand in for it.
//
// Threads. Three contexts run plug-in code: the main thread (message bodies,
// deferred calls), the scheduler thread (calls made with schedule_delay) and
// the file service (completion routines of asynchronous reads, host/files.h).
// A call below that may be made from any of them says so with [any thread];
// the others are [main thread].
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- symbols

// One symbol per text, made by gensym and never freed; two symbols are the
// same name exactly when they are the same pointer.
typedef struct host_symbol {
    const char *s_name;  // the text, ending in a zero byte
    void *s_thing;       // the object bound to the name, or null; written on the
                         // main thread with release order, read elsewhere
                         // (a player on the audio thread) with acquire
} host_symbol;

// ---------------------------------------------------------------- atoms

enum {
    ATOM_NONE = 0,
    ATOM_LONG = 1,    // 32-bit signed
    ATOM_FLOAT = 2,   // 32-bit real
    ATOM_SYMBOL = 3,  // a symbol
    ATOM_OBJECT = 4,  // a pointer
};

// An atom's value is pointer-sized here, so that an ATOM_OBJECT holds a native
// pointer; a long stays 32-bit.
typedef union host_word {
    int32_t w_long;
    float w_float;
    host_symbol *w_sym;
    void *w_obj;
} host_word;

typedef struct host_atom {
    int16_t a_type;
    host_word a_w;
} host_atom;

// ---------------------------------------------------------------- classes

// Argument codes, for setup (creation arguments) and addmess (messages).
enum {
    ARG_END = 0,
    ARG_LONG = 1,          // one long, required
    ARG_SYMBOL = 3,        // one symbol; the empty symbol when absent
    ARG_OPT_LONG = 5,      // one long; 0 when absent
    ARG_OPT_SYMBOL = 7,    // one symbol; the empty symbol when absent
    ARG_LIST = 8,          // the routine gets (object, selector, count, atoms)
    ARG_PRIVATE = 9,       // never reached by a message; called by code
};

typedef struct host_class host_class;

// Every object record starts with this header; the host fills it in
// newobject. Through it the class's name is found (object_class_name).
typedef struct host_object {
    host_class *o_class;
    int32_t o_id;     // the host's handle number of the object
    int32_t o_magic;  // the host's mark of a live object
} host_object;

// A routine of any type. Cast it to its real type before calling it.
typedef void (*method)(void);

// The routine of an ARG_LIST message, and of defer and the schedulers.
typedef void (*list_method)(void *x, host_symbol *s, int16_t argc, host_atom *argv);

// Registers the class that the host is loading. create is called with the
// creation arguments that the codes (ending with ARG_END) describe, and
// returns the object made with newobject, or null; destroy is called before
// the host gives the object record back. size is the object record's size.
// The class gets the name under which the host loaded it.
void setup(host_class **slot, method create, method destroy, int32_t size,
           method menu, int code, ...);

// Adds a message (or, with ARG_PRIVATE, a private method) to the class being
// registered. The codes end with ARG_END.
void addmess(method fn, const char *name, int code, ...);

// A new, zero-filled object record of the class with its header filled in.
void *newobject(host_class *c);

// The name of the object's class, read through its header. [any thread]
host_symbol *object_class_name(const void *x);

// The routine the object's class registered under the name. getfn reports a
// missing routine on the console and returns a routine that does nothing and
// returns 0; zgetfn returns null for a missing routine.
method getfn(void *x, host_symbol *s);
method zgetfn(void *x, host_symbol *s);

// The symbol of the text. [any thread]
host_symbol *gensym(const char *text);

// ---------------------------------------------------------------- outlets

// An outlet for any message. type is ignored (pass null).
void *outlet_new(void *x, const char *type);
void *outlet_anything(void *outlet, host_symbol *s, int16_t argc, host_atom *argv);

// ---------------------------------------------------------------- console

// One console line each: information and error. [any thread]; a line made off
// the main thread is shown when the main thread next runs its queue.
void post(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Named host_error in the library, so that it never meets the C library's
// function of the same name.
void error(const char *fmt, ...) __asm__("host_error") __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- scheduling

// fn(x, s, argc, copy of argv) on the main thread, when the main thread next
// runs its queue (also when defer is called on the main thread). The host
// copies the atoms. A deferred call to an object that is freed before it runs
// is dropped. [any thread]
void defer(void *x, list_method fn, host_symbol *s, int16_t argc, host_atom *argv);

// fn(x, s, argc, copy of argv) after delay_ms, on the scheduler thread
// (schedule_delay) or the main thread (schedule_defer). The host copies the
// atoms and never looks at x: a scheduled call runs even when x has been
// freed, since the routine may own what it is handed. [any thread]
void schedule_delay(void *x, list_method fn, double delay_ms, host_symbol *s,
                    int16_t argc, host_atom *argv);
void schedule_defer(void *x, list_method fn, double delay_ms, host_symbol *s,
                    int16_t argc, host_atom *argv);

// A scheduled call whose node is the caller's own memory, for a routine that
// must run again for as long as it has work (a player's pump): it needs no
// memory, so it can never be dropped. fn(x, null, 0, null) runs after
// delay_ms where schedule_delay's calls run. While the node waits, asking
// again changes nothing and returns 1; otherwise it returns 0. The node is
// free again when the routine starts (it may ask again from inside). Zero
// the node before its first use, and keep it while it may wait (static
// storage, say); it has no owner: the routine must find its own way to
// what it serves. [any thread]
typedef struct host_schedule {
    int32_t waiting;  // the host's: nonzero while the node waits
    void *words[20];  // the host's node
} host_schedule;
int16_t schedule_node(host_schedule *node, void *x, list_method fn, double delay_ms);

// Nonzero while the host's audio is on. [any thread]
int16_t sys_getdspstate(void);

// ---------------------------------------------------------------- documents

typedef struct host_binbuf host_binbuf;

// Appends one line: letters 's' (a symbol), 'l' (a 32-bit long), 'f' (a real,
// passed as double), one per value.
void binbuf_vinsert(host_binbuf *b, const char *letters, ...);
// Appends one line of atoms. s is ignored (pass null).
void binbuf_insert(host_binbuf *b, host_symbol *s, int16_t argc, host_atom *argv);

// ---------------------------------------------------------------- memory

// Two allocator pairs; a block goes back to the pair that made it, with the
// size it was made with. The host accounts for every block and reports a
// block given back wrongly, twice, or never. Both return null when the size is
// not positive or the memory cannot be had. t_getbytes/t_freebytes may be
// called while audio runs. [any thread], never on the audio thread itself.
//
// Zeros: getbytes always hands out a zero-filled block. t_getbytes
// zero-fills blocks of fewer than 4096 bytes (records) and hands out larger
// blocks (sound buffers) with whatever they held: only the bytes written
// into them may be read. While audio runs, a block given back to either pair
// stays readable until the audio thread has finished the block that was
// running then and the next one; it is counted back at once.
char *getbytes(int32_t size);
void freebytes(void *p, int32_t size);
char *t_getbytes(int32_t size);
void t_freebytes(void *p, int32_t size);

#ifdef __cplusplus
}  // extern "C"
#endif
