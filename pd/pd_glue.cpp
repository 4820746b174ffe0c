// The Pure Data side of the adapter: one Pure Data class per plug-in class,
// whose objects stand for the host objects; atoms, outlets, the saved form
// in the patch, the DSP routine, the clock that runs the work handed back to
// Pure Data's thread, and Pure Data's file search and open panel.
//
// Numbers. Pure Data sends only floats. A whole float in the 32-bit range is
// a long, anything else a float; the host's argument codes then take or
// refuse them as cuehost does (a float with a fraction is never a long).
//
// The saved form. A plug-in's "save" writes its creation line and "#X"
// lines (messages replayed when the document is loaded again). Stock Pure
// Data keeps neither as extra patch lines, so they are saved as the object
// box's own arguments:
//     #X obj X Y cuedex~ NAME SIZE @preload 2 a.wav 0 1000 0 1 @embed 1;
// Each "#X SELECTOR ..." line becomes "@SELECTOR ...". A symbol that begins
// with "@" is written with one more "@" in front; the empty symbol is a lone
// "@". A number that Pure Data's six-digit text would change (a long beyond
// 2^24, a float such as 1234.5678) is written as the symbol "@=TEXT", with
// every digit it needs. When the object is made again, the arguments before
// the first "@SELECTOR" are its creation arguments and each "@SELECTOR ..."
// is delivered to it as a message, in order, as the host's documents do. A
// patch saved so opens in stock Pure Data without the externals too (the
// box "couldn't create" and keeps its text, saved again as it was).
#include <m_pd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pd/bridge.h"
#include "pd/events_bridge.h"

static_assert(sizeof(t_sample) == sizeof(float), "Pure Data built with 32-bit samples");

extern "C" {
int sys_havegui(void);  // exported by Pure Data, not declared in m_pd.h
// From g_canvas.h: calls fun with each folder the canvas looks in for a
// file, in Pure Data's order (declared paths, the patch's folder, the search
// path) until fun returns 0.
typedef int (*t_canvas_path_iterator)(const char *path, void *user_data);
int canvas_path_iterate(const t_canvas *x, t_canvas_path_iterator fun, void *user_data);
}

namespace {

struct pdx_class {
    t_class *pd = nullptr;
    void *host = nullptr;
    std::string name;
    bool has_int = false;
    bool has_float = false;
};

struct pdx_object {
    t_object ob;
    pdx_class *cls;
    void *host;
    t_glist *canvas;
    t_symbol *bound;
};

std::map<std::string, pdx_class *> &classes() {
    static auto *m = new std::map<std::string, pdx_class *>;
    return *m;
}

// The wrappers alive, so that an answer of the open panel that comes after
// its object was deleted is dropped.
std::set<pdx_object *> &live() {
    static auto *s = new std::set<pdx_object *>;
    return *s;
}

// Pure Data takes every routine through one generic type and calls it back
// with the arguments its registration describes.
template <typename Fn>
t_newmethod as_new(Fn *fn) {
    return reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)(void)>(fn));
}
template <typename Fn>
t_method as_method(Fn *fn) {
    return reinterpret_cast<t_method>(reinterpret_cast<void (*)(void)>(fn));
}

t_clock *g_pump = nullptr;
int g_pump_owner;
// Set to 0 from the DSP routine when a block routine posted events, as Pure
// Data's own signal objects report: it fires in the logical time of that
// tick, before any later message.
t_clock *g_events_clock = nullptr;
int g_events_owner;
double g_logical_start = 0.0;
std::chrono::steady_clock::time_point g_clock_start;

// Pure Data's tick grid. The scheduler's logical time moves by whole ticks
// (each DSP tick sets it to the last tick's time plus the tick's length;
// the clocks due before then run in between, each at its own time), from 0
// when Pure Data starts, whether DSP is on or not. So the ticks lie at
// g_tick_time + k * g_tick_step for as long as the tick's length stays
// g_tick_step: g_tick_time is the logical time (in Pure Data's units) of the
// last DSP tick that ran a block routine of ours, or Pure Data's start
// before any did. A tick's length changes only with the sample rate; from
// such a change until the next tick of ours the grid is not known.
//
// Written in the DSP routine, read in messages: Pure Data runs both on its
// one thread, or, when an audio callback runs the DSP tick, under its one
// lock, which orders them.
double g_tick_time = 0.0;
double g_tick_step = 0.0;
// The logical time of the last tick that ran a block routine of ours (NaN:
// none yet), and its logical_ms().
double g_block_at = std::numeric_limits<double>::quiet_NaN();
double g_block_ms = 0.0;

// A tick's length in logical time units, as Pure Data's scheduler reckons
// it: the block over the rate in single precision (the rate is a t_float),
// times the units of a second. At 44100 Hz, block 64, that is
// 20479.999624192715 units, not 20480: a tick ends a hair before 64 frames'
// worth of logical time, and the hairs add up (a frame in every 850 000
// ticks, some 20 minutes), so the grid is Pure Data's own, never k * 64
// frames of time. [audio thread] and [main thread]: in Pure Data, its one
// thread.
double tick_step() {
    const t_float sr = ::sys_getsr();
    const int block = ::sys_getblksize();
    if (!(sr > 0) || block <= 0) return 0.0;
    const double now = clock_getlogicaltime();
    const double units_per_second = std::round(clock_getsystimeafter(1000.0) - now);
    return static_cast<double>(static_cast<t_float>(block) / sr) * units_per_second;
}

// ---------------------------------------------------------------- atoms

cdx::value value_of_float(t_float f) {
    cdx::value v;
    if (std::floor(f) == f && f >= -2147483648.0f && f < 2147483648.0f) {
        v.kind = cdx::value::long_value;
        v.l = static_cast<int32_t>(f);
    } else {
        v.kind = cdx::value::float_value;
        v.f = f;
    }
    return v;
}

cdx::value value_of_symbol(const char *s) {
    cdx::value v;
    v.kind = cdx::value::symbol_value;
    v.s = s;
    return v;
}

cdx::value value_of(const t_atom &a) {
    if (a.a_type == A_FLOAT) return value_of_float(a.a_w.w_float);
    if (a.a_type == A_SYMBOL && a.a_w.w_symbol != nullptr) return value_of_symbol(a.a_w.w_symbol->s_name);
    // Pointers, commas, semicolons: no host atom stands for them.
    return value_of_symbol(a.a_type == A_POINTER ? "pointer" : a.a_type == A_COMMA ? "," : ";");
}

// The saved form's text of a number, when Pure Data's own would change it.
bool float_keeps(float f) {
    if (!std::isfinite(f)) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
    return std::strtof(text, nullptr) == f;
}

void add_saved(t_binbuf *b, const cdx::value &v) {
    char text[80];
    switch (v.kind) {
    case cdx::value::long_value:
        if (v.l >= -16777216 && v.l <= 16777216) {
            binbuf_addv(b, "f", static_cast<t_float>(v.l));
            return;
        }
        std::snprintf(text, sizeof text, "@=%ld", static_cast<long>(v.l));
        binbuf_addv(b, "s", gensym(text));
        return;
    case cdx::value::float_value:
        if (float_keeps(v.f)) {
            binbuf_addv(b, "f", static_cast<t_float>(v.f));
            return;
        }
        std::snprintf(text, sizeof text, "@=%.9g", static_cast<double>(v.f));
        binbuf_addv(b, "s", gensym(text));
        return;
    case cdx::value::symbol_value:
        if (v.s[0] == '\0')
            binbuf_addv(b, "s", gensym("@"));
        else if (v.s[0] == '@')
            binbuf_addv(b, "s", gensym((std::string("@") + v.s).c_str()));
        else
            binbuf_addv(b, "s", gensym(v.s));
        return;
    }
}

// Reads a creation argument of the saved form back. True for "@SELECTOR".
bool read_saved(const t_atom &a, cdx::value &out, std::string &selector) {
    if (a.a_type != A_SYMBOL || a.a_w.w_symbol == nullptr || a.a_w.w_symbol->s_name[0] != '@') {
        out = value_of(a);
        return false;
    }
    const char *s = a.a_w.w_symbol->s_name;
    if (s[1] == '\0') {
        out = value_of_symbol(gensym("")->s_name);
        return false;
    }
    if (s[1] == '@') {
        out = value_of_symbol(gensym(s + 1)->s_name);
        return false;
    }
    if (s[1] == '=') {
        char *end = nullptr;
        const long l = std::strtol(s + 2, &end, 10);
        if (end != s + 2 && *end == '\0' && l >= INT32_MIN && l <= INT32_MAX) {
            out.kind = cdx::value::long_value;
            out.l = static_cast<int32_t>(l);
            return false;
        }
        const float f = std::strtof(s + 2, &end);
        if (end != s + 2 && *end == '\0') {
            out.kind = cdx::value::float_value;
            out.f = f;
            return false;
        }
        out = value_of_symbol(s);
        return false;
    }
    selector = s + 1;
    return true;
}

// ---------------------------------------------------------------- objects

void *pdx_new(t_symbol *s, int argc, t_atom *argv) {
    // Typed with a folder ("lib/cuedex~"), the class is still "cuedex~".
    const char *slash = std::strrchr(s->s_name, '/');
    auto it = classes().find(slash != nullptr ? slash + 1 : s->s_name);
    if (it == classes().end()) return nullptr;
    pdx_class *cls = it->second;
    auto *x = reinterpret_cast<pdx_object *>(pd_new(cls->pd));
    x->cls = cls;
    x->host = nullptr;
    x->canvas = canvas_getcurrent();
    x->bound = nullptr;

    std::vector<cdx::value> head;
    std::vector<std::pair<std::string, std::vector<cdx::value>>> lines;
    for (int i = 0; i < argc; ++i) {
        cdx::value v;
        std::string selector;
        if (read_saved(argv[i], v, selector))
            lines.push_back({selector, {}});
        else if (lines.empty())
            head.push_back(v);
        else
            lines.back().second.push_back(v);
    }

    x->host = cdx::create_object(cls->host, x, head);
    if (x->host == nullptr) {
        pd_free(&x->ob.ob_pd);
        return nullptr;
    }
    live().insert(x);
    // The object's name is a receive name too, while the object holds it.
    if (!head.empty() && head[0].kind == cdx::value::symbol_value && head[0].s[0] != '\0' &&
        cdx::name_bound_to(x->host, head[0].s)) {
        x->bound = gensym(head[0].s);
        pd_bind(&x->ob.ob_pd, x->bound);
    }
    for (const auto &line : lines) cdx::deliver(x->host, line.first.c_str(), line.second);
    return x;
}

void pdx_free(pdx_object *x) {
    live().erase(x);
    if (x->bound != nullptr) pd_unbind(&x->ob.ob_pd, x->bound);
    if (x->host != nullptr) {
        cdx::drop_events(x->host);
        cdx::destroy_object(x->host);
    }
    x->host = nullptr;
}

void pdx_message(pdx_object *x, t_symbol *s, int argc, t_atom *argv) {
    if (x->host == nullptr) return;
    std::vector<cdx::value> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(value_of(argv[i]));
    cdx::deliver(x->host, s->s_name, args);
}

// A number sent to an object: Pure Data's "float". A whole number goes to
// the class's "int" (the host's message for a number), anything else to its
// "float"; a class with only "int" refuses a fraction as the host does.
void pdx_float(pdx_object *x, t_float f) {
    if (x->host == nullptr) return;
    const cdx::value v = value_of_float(f);
    const bool to_int = x->cls->has_int && (v.kind == cdx::value::long_value || !x->cls->has_float);
    cdx::deliver(x->host, to_int ? "int" : "float", {v});
}

void pdx_save(t_gobj *z, t_binbuf *b) {
    auto *x = reinterpret_cast<pdx_object *>(z);
    std::vector<std::vector<cdx::value>> lines;
    binbuf_addv(b, "ssii", gensym("#X"), gensym("obj"), static_cast<int>(x->ob.te_xpix),
                static_cast<int>(x->ob.te_ypix));
    const int n = binbuf_getnatom(x->ob.te_binbuf);
    const t_atom *typed = binbuf_getvec(x->ob.te_binbuf);
    if (x->host == nullptr || !cdx::save_object(x->host, lines) || lines.empty() || n <= 0) {
        binbuf_addbinbuf(b, x->ob.te_binbuf);
    } else {
        // The class as it was typed (it may carry a folder).
        binbuf_add(b, 1, const_cast<t_atom *>(typed));
        const std::vector<cdx::value> &creation = lines[0];
        // "#N CLASS NAME SIZE": a nameless object was made without
        // arguments, and a size of 0 is the default.
        if (creation.size() >= 3 && creation[2].kind == cdx::value::symbol_value && creation[2].s[0] != '\0') {
            add_saved(b, creation[2]);
            if (creation.size() >= 4 && !(creation[3].kind == cdx::value::long_value && creation[3].l == 0))
                add_saved(b, creation[3]);
        }
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::vector<cdx::value> &line = lines[i];
            if (line.size() < 2 || line[0].kind != cdx::value::symbol_value || std::strcmp(line[0].s, "#X") != 0 ||
                line[1].kind != cdx::value::symbol_value || line[1].s[0] == '\0') {
                pd_error(x, "%s: save: a line the patch cannot keep is left out", x->cls->name.c_str());
                continue;
            }
            binbuf_addv(b, "s", gensym((std::string("@") + line[1].s).c_str()));
            for (size_t k = 2; k < line.size(); ++k) add_saved(b, line[k]);
        }
    }
    if (x->ob.te_width != 0) binbuf_addv(b, ",si", gensym("f"), static_cast<int>(x->ob.te_width));
    binbuf_addsemi(b);
}

// ---------------------------------------------------------------- DSP

// [audio thread] Every block routine of a tick sees the same logical time,
// so the tick's figures are worked out by the first of them and kept.
//
// What the block needs comes in the DSP chain itself (pdx_dsp): the frames,
// the host object, the number of signal outlets and their vectors. The
// chain is one array read in order, which the processor streams ahead; the
// object's own record, one of a thousand others spread over the heap, is
// not read at all (reading it was a wait on memory every block of every
// object). The chain is built anew whenever an object with a block routine
// is made or freed, before the next tick, so what it holds is the object's.
t_int *pdx_perform(t_int *w) {
    const int frames = static_cast<int>(w[1]);
    void *host = reinterpret_cast<void *>(w[2]);
    const int n = static_cast<int>(w[3]);
    // In the tick, the logical time is the tick's own: the block covers
    // the tick's length before it, and the next block starts here.
    const double now = clock_getlogicaltime();
    if (now != g_tick_time || g_tick_step <= 0) {
        g_tick_time = now;
        g_tick_step = tick_step();
    }
    if (!(now == g_block_at)) {
        g_block_at = now;
        g_block_ms = cdx::logical_ms();
    }
    float *outs[cdx::most_signal_outlets];
    for (int i = 0; i < n; ++i) outs[i] = reinterpret_cast<float *>(w[4 + i]);
    cdx::block_begin(g_block_ms, frames);
    cdx::perform(host, outs, n, frames);
    cdx::block_end();
    if (cdx::events_waiting()) clock_delay(g_events_clock, 0.0);
    return w + 4 + n;
}

void pdx_dsp(pdx_object *x, t_signal **sp) {
    if (x->host == nullptr) return;
    const int n = cdx::signal_outlet_count(x->host);
    if (n <= 0 || n > cdx::most_signal_outlets) return;
    t_int args[3 + cdx::most_signal_outlets];
    args[0] = static_cast<t_int>(sp[0]->s_n);
    args[1] = reinterpret_cast<t_int>(x->host);
    args[2] = n;
    for (int i = 0; i < n; ++i) args[3 + i] = reinterpret_cast<t_int>(sp[i]->s_vec);
    dsp_addv(pdx_perform, 3 + n, args);
}

// ---------------------------------------------------------------- the pump

void events_tick(void *) { cdx::deliver_events(); }

void pump_tick(void *) {
    cdx::pump();
    // Every millisecond of logical time, which is every block or more often.
    clock_delay(g_pump, 1.0);
}

// ---------------------------------------------------------------- the open panel

struct panel_answer {
    t_object ob;
    pdx_object *owner;
    t_symbol *name;
};
t_class *g_panel_class = nullptr;

void panel_callback(panel_answer *p, t_symbol *path) {
    if (live().count(p->owner) != 0 && p->owner->host != nullptr)
        cdx::deliver(p->owner->host, "open", {value_of_symbol(path->s_name)});
}

}  // namespace

namespace cdx {

void console(bool is_error, const char *line, void *wrapper) {
    if (is_error)
        pd_error(wrapper, "%s", line);
    else
        ::post("%s", line);
}

void *make_outlet(void *wrapper, bool signal) {
    auto *x = static_cast<pdx_object *>(wrapper);
    return ::outlet_new(&x->ob, signal ? &s_signal : &s_anything);
}

void outlet_send(void *outlet, const char *selector, const std::vector<value> &atoms) {
    std::vector<t_atom> vec(atoms.size());
    for (size_t i = 0; i < atoms.size(); ++i) {
        const value &v = atoms[i];
        if (v.kind == value::long_value)
            SETFLOAT(&vec[i], static_cast<t_float>(v.l));
        else if (v.kind == value::float_value)
            SETFLOAT(&vec[i], v.f);
        else
            SETSYMBOL(&vec[i], ::gensym(v.s));
    }
    ::outlet_anything(static_cast<t_outlet *>(outlet), ::gensym(selector), static_cast<int>(vec.size()),
                      vec.empty() ? nullptr : vec.data());
}

// The folders are walked here, and each candidate only looked at (stat),
// never opened: opening a named pipe that a hostile name points to would
// hold Pure Data's thread until someone writes to it.
namespace {
struct file_search {
    const char *name;
    std::string found;
};
int try_folder(const char *folder, void *data) {
    auto *search = static_cast<file_search *>(data);
    std::string candidate = std::string(folder) + "/" + search->name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        search->found = std::move(candidate);
        return 0;
    }
    return 1;
}
}  // namespace

bool find_file(void *wrapper, const char *name, std::string &full) {
    if (name[0] == '/') {
        struct stat st {};
        if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        full = name;
        return true;
    }
    const t_glist *canvas = wrapper != nullptr ? static_cast<pdx_object *>(wrapper)->canvas : canvas_getcurrent();
    file_search search{name, {}};
    canvas_path_iterate(canvas, try_folder, &search);
    if (search.found.empty()) return false;
    full = std::move(search.found);
    return true;
}

double logical_ms() { return clock_gettimesince(g_logical_start); }

// [main thread]
double ms_into_next_block() {
    const double step = tick_step();
    if (step <= 0 || step != g_tick_step) return -1.0;
    const double now = clock_getlogicaltime();
    // A clock set in the past runs at its own time, before the last tick.
    if (!(now > g_tick_time)) return 0.0;
    const double since = now - g_tick_time;
    double into = std::fmod(since, step);
    // Ticks counted across a stretch without a block of ours: the scheduler
    // summed them one by one, each sum rounded (half a unit in the last
    // place of the time at most), so a time within those roundings under
    // the next tick is that tick.
    const double ticks = std::floor(since / step);
    if (ticks >= 1 && step - into <= ticks * now * 2.3e-16) into = 0.0;
    return clock_gettimesince(now - into);
}

// [any thread]
double clock_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_clock_start).count();
}

bool dsp_on() { return pd_getdspstate() != 0; }
// [any thread] Fixed while DSP runs.
double sample_rate() { return static_cast<double>(::sys_getsr()); }
int block_size() { return ::sys_getblksize(); }

bool open_panel(void *wrapper, void *) {
    if (wrapper == nullptr || !sys_havegui()) return false;
    auto *x = static_cast<pdx_object *>(wrapper);
    if (g_panel_class == nullptr) {
        g_panel_class = class_new(::gensym("cuedex-open-panel"), nullptr, nullptr, sizeof(panel_answer),
                                  CLASS_PD, A_NULL);
        class_addmethod(g_panel_class, as_method(panel_callback), ::gensym("callback"),
                        A_SYMBOL, A_NULL);
    }
    // One answering object per object that asked, bound to a name of its
    // own, kept for the life of the process (the panel may answer late).
    static std::map<pdx_object *, panel_answer *> answers;
    panel_answer *&p = answers[x];
    if (p == nullptr) {
        p = reinterpret_cast<panel_answer *>(pd_new(g_panel_class));
        char name[64];
        std::snprintf(name, sizeof name, "cuedex-panel-%p", static_cast<void *>(x));
        p->name = ::gensym(name);
        pd_bind(&p->ob.ob_pd, p->name);
    }
    p->owner = x;
    pdgui_vmess("pdtk_openpanel", "ss", p->name->s_name, canvas_getdir(x->canvas)->s_name);
    return true;
}

}  // namespace cdx

// Called by each plug-in binary's setup routine, which Pure Data calls when
// it loads the binary: runs the plug-in's main and makes its Pure Data class.
extern "C" __attribute__((visibility("default"))) void cdx_register_plugin(const char *name, int (*entry)()) {
    if (g_pump == nullptr) {
        g_logical_start = clock_getlogicaltime();
        g_tick_step = tick_step();
        g_clock_start = std::chrono::steady_clock::now();
        g_pump = clock_new(&g_pump_owner, as_method(pump_tick));
        g_events_clock = clock_new(&g_events_owner, as_method(events_tick));
        clock_delay(g_pump, 0.0);
    }
    if (classes().count(name) != 0) return;
    void *host = cdx::load_class(name, entry);
    if (host == nullptr) return;
    auto *cls = new pdx_class;
    cls->host = host;
    cls->name = name;
    cls->pd = class_new(::gensym(name), as_new(pdx_new), as_method(pdx_free),
                        sizeof(pdx_object), CLASS_DEFAULT, A_GIMME, A_NULL);
    for (const std::string &m : cdx::class_messages(host)) {
        if (m == "int") cls->has_int = true;
        if (m == "float") cls->has_float = true;
        // Pure Data keeps these selectors for itself; numbers come in below.
        if (m == "float" || m == "bang" || m == "list" || m == "symbol" || m == "dsp") continue;
        class_addmethod(cls->pd, as_method(pdx_message), ::gensym(m.c_str()), A_GIMME, A_NULL);
    }
    if (cls->has_int || cls->has_float) class_addfloat(cls->pd, as_method(pdx_float));
    if (cdx::class_has_perform(host))
        class_addmethod(cls->pd, as_method(pdx_dsp), ::gensym("dsp"), A_CANT, A_NULL);
    class_setsavefn(cls->pd, pdx_save);
    classes()[name] = cls;
}
