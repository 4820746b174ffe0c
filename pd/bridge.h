// Inside the adapter: the one interface between its two halves, which may
// not see each other's headers. The host side (host_*.cpp) is compiled with
// host/ and host_names.h and implements the host calls; the Pure Data side
// (pd_glue.cpp) is compiled with m_pd.h, whose gensym, post and the like are
// Pure Data's own. Only plain types cross here.
//
// Threads. Everything here runs on Pure Data's thread (the one that loads
// the externals and runs messages, clocks and DSP under Pure Data's lock),
// except where a routine says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cdx {

// An atom as both halves know it. Texts point to symbol texts, which live as
// long as the process on either side.
struct value {
    enum kind_t { long_value, float_value, symbol_value } kind = long_value;
    int32_t l = 0;
    float f = 0.0f;
    const char *s = "";
};

// ---------------------------------------------------------------- host side

// Loads a plug-in: runs its entry point as the loading of the class `name`.
// The class, or null (an error line has been printed).
void *load_class(const char *name, int (*entry)());
bool class_has_perform(void *cls);
// The selectors of the class's messages that a patch may send (private
// methods excluded), in registration order.
std::vector<std::string> class_messages(void *cls);

// Makes an object by the class's creation codes; wrapper is the Pure Data
// object that stands for it. The host record, or null (an error line has
// been printed).
void *create_object(void *cls, void *wrapper, const std::vector<value> &args);
void destroy_object(void *host);
// A message by the method's argument codes: an unknown selector, a private
// method or arguments of the wrong kind print an error and change nothing.
void deliver(void *host, const char *selector, const std::vector<value> &args);
// The object's lines of the saved form ("save"), or false when it has none.
bool save_object(void *host, std::vector<std::vector<value>> &lines);
// The symbol of that name is bound to this object in the host's table.
bool name_bound_to(void *host, const char *name);

// Signal objects: the number of signal outlets (at most most_signal_outlets),
// and the block routine called from the object's DSP routine. [audio thread]
constexpr int most_signal_outlets = 64;
int signal_outlet_count(void *host);
void perform(void *host, float **outs, int n_outs, int frames);

// The queue of work handed back to Pure Data's thread, run from a clock.
void pump();

// ---------------------------------------------------------------- Pure Data side

void console(bool is_error, const char *line, void *wrapper);
// Outlets of the Pure Data object, made in order left to right.
void *make_outlet(void *wrapper, bool signal);
void outlet_send(void *outlet, const char *selector, const std::vector<value> &atoms);
// The file found for the name from the folder of the wrapper's patch (or of
// the patch being loaded when wrapper is null), then Pure Data's search
// path: its full path, or false.
bool find_file(void *wrapper, const char *name, std::string &full);
// Logical time and the clock, in milliseconds since the adapter was loaded.
double logical_ms();
double clock_ms();  // [any thread]
// The logical time of the message being handled, in milliseconds from the
// start of the block that the next DSP tick computes (0 up to a block), by
// Pure Data's tick grid; below 0 where the grid is not known.
double ms_into_next_block();
bool dsp_on();
double sample_rate();
int block_size();
// Asks Pure Data's GUI for a file; the answer comes back as `open PATH` to
// the host object. False when no GUI runs.
bool open_panel(void *wrapper, void *host);

}  // namespace cdx
