// The runtime that implements host/: the embedding interface that cuehost and
// the tests drive. Everything here is called on the main thread (the thread
// that called rt::start) unless it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"
#include "host/host.h"

namespace rt {

// ---------------------------------------------------------------- lifetime

// Makes the calling thread the main thread and starts the scheduler thread
// and the file service. Idempotent.
void start();

// Destroys every live object (newest first), drains all queues (up to the
// given time), stops the threads and reports every block still out as an
// "error: host: " line. After it, start() may be called again.
void stop(double drain_seconds = 10.0);

bool on_main_thread();

// ---------------------------------------------------------------- console

// Where console lines go: by default each is written to standard output with
// a newline and flushed. A line made off the main thread is queued and shown
// when the main thread runs its queue.
void set_console(std::function<void(const std::string &line)> sink);
void console_line(const std::string &line);      // [any thread]

// ---------------------------------------------------------------- atoms as text

// The text form of documents and script words (see the host's documentation):
// longs in decimal, floats so that they read back as floats of the same
// 32-bit value, symbols escaped so that they read back as the same symbol.
std::string atom_text(const host_atom &a);
std::string atoms_text(const host_atom *argv, int argc);  // joined by blanks

// One lexical item of a script line or a document.
struct word {
    host_atom atom;
    bool end_of_line = false;  // an unquoted ';'
    double real = 0;           // a number word's value read as a double (a long or float atom)
};
// Splits text into words by the rules of script lines and documents. Returns
// false (with *err set) for an unterminated quote or a trailing backslash.
bool read_words(std::string_view text, std::vector<word> &out, std::string *err);

// A document: lines of atoms. host_binbuf is the runtime's document buffer.
struct document {
    std::vector<std::vector<host_atom>> lines;
};
// Null when there is no memory for it.
host_binbuf *binbuf_new();
void binbuf_free(host_binbuf *b);
// False when a line could not be added to it for want of memory.
bool binbuf_complete(const host_binbuf *b);
const document &binbuf_document(const host_binbuf *b);
std::string document_text(const document &d);  // one line per atom line, each ended by ';'
bool read_document(std::string_view text, document &out, std::string *err);

// ---------------------------------------------------------------- classes and objects

void add_plugin_folder(const std::string &folder);
// The class of that name: loads NAME.so from the plug-in folders on first use
// and calls its exported main once. Null (with *err set) when it cannot.
host_class *find_class(const std::string &name, std::string *err);
// Registers a class made in-process (tests): runs init as a plug-in's main
// would be run, with setup giving the class this name.
host_class *register_class(const std::string &name, const std::function<void()> &init);

host_symbol *class_name(const host_class *c);

// Makes an object, matching the atoms against the class's creation codes. A
// mismatch prints an error and makes nothing. The object gets the next handle
// number (1, 2, ... in creation order, never reused).
void *make_object(host_class *c, int argc, const host_atom *argv);
void free_object(void *x);
bool is_live(const void *x);
int handle_of(const void *x);
void *object_by_handle(int handle);          // null when none or freed
std::vector<void *> live_objects();         // in creation order

// Delivers a message by the method's argument codes. An unknown selector, a
// private method, or arguments of the wrong kind or number print an error and
// change nothing; returns false then.
bool send_message(void *x, host_symbol *selector, int argc, const host_atom *argv);

// What an outlet sends is shown as "@N: SELECTOR ATOM..." unless a listener is
// set (tests); the listener gets the object, the selector and the atoms.
using outlet_listener = std::function<void(void *x, host_symbol *s, const std::vector<host_atom> &atoms)>;
void set_outlet_listener(outlet_listener listener);

// ---------------------------------------------------------------- queues

// Runs the deferred calls queued for the main thread now (and those they
// queue in turn), then returns.
void run_main_queue();
// Runs the main queue until no work is pending anywhere: scheduled calls,
// reads in flight, deferred calls. False when time ran out first.
bool sync(double seconds);

void set_dsp(bool on);

// ---------------------------------------------------------------- memory

struct pool_stats {
    int64_t blocks = 0;
    int64_t bytes = 0;
};
pool_stats general_memory();   // getbytes/freebytes
pool_stats audio_memory();     // t_getbytes/t_freebytes
// The nth allocation from now, of either pair, fails (n >= 1).
void fault_alloc(int n);
void fault_alloc_off();
// Number of allocator faults ("error: host: " lines) reported so far.
int64_t memory_faults();

// ---------------------------------------------------------------- files

void add_search_folder(const std::string &folder);
void clear_search_path();
std::vector<std::string> search_path();
// The folder a path word names ("" for none), and the path word of a folder.
std::string path_folder(int32_t path);
int32_t path_of_folder(const std::string &folder);

// The answer of the next open dialog: a name (found as by the search) or, with
// nullopt, a cancel. Answers are used in the order they were queued.
void queue_dialog_answer(std::optional<std::string> name);

// The nth asynchronous read from now completes with the error (n >= 1).
void fault_read(int n, int32_t code = HOST_IO_ERR);
void fault_read_off();
// While held, the file service starts no read; held reads run when released.
void hold_reads(bool held);
// Reads waiting at the hold right now. [any thread]
int held_read_count();
// Open asynchronous handles, data forks and resource forks.
int open_file_count();

}  // namespace rt
