// A plug-in class whose routines post what they are given, one console line
// per call, so that a test sees exactly how the host called them.
#include <cstdio>
#include <string>

#include "host/host.h"

namespace {

// Registers one class with the host and turns the calls it gets into console lines. The plug-in's
// main hands setup the constructor, the destructor and the record size, then binds each routine to
// a message name with addmess. newobject makes records from probe_class, so setup must have run
// before probe_new does. Most routines only post their arguments; m_emit sends through the outlet
// that probe_new stored, and m_private hands its answer back as a return value.
struct probe {
    host_object header;
    void *outlet;
    int32_t n;
};

host_class *probe_class;

// A null symbol stays apart from an empty one: inside brackets the first shows as [(null)], the
// second as [].
const char *text(host_symbol *s) { return s ? s->s_name : "(null)"; }

// Each atom brings its own leading space, so an empty list adds nothing after the count. A long 7
// and a symbol x give " l7 sx", the letter telling a long 5 from a symbol named 5.
std::string atoms(int16_t argc, host_atom *argv) {
    std::string out;
    char buf[64];
    for (int i = 0; i < argc; ++i) {
        switch (argv[i].a_type) {
        case ATOM_LONG: std::snprintf(buf, sizeof buf, " l%d", static_cast<int>(argv[i].a_w.w_long)); break;
        case ATOM_FLOAT: std::snprintf(buf, sizeof buf, " f%g", static_cast<double>(argv[i].a_w.w_float)); break;
        case ATOM_SYMBOL: std::snprintf(buf, sizeof buf, " s%s", text(argv[i].a_w.w_sym)); break;
        default: std::snprintf(buf, sizeof buf, " ?"); break;
        }
        out += buf;
    }
    return out;
}

// A negative n refuses the creation: -1 before making the record, -2 after
// making it and its outlet, which the host must then take back.
void *probe_new(host_symbol *name, int32_t n) {
    if (n == -1) return nullptr;
    auto *x = static_cast<probe *>(newobject(probe_class));
    x->outlet = outlet_new(x, nullptr);
    // Every negative n but -1 ends here, with the outlet made but no "new" line posted.
    if (n < 0) return nullptr;
    x->n = n;
    post("new [%s] %d", text(name), static_cast<int>(n));
    return x;
}

void probe_free(void *x) { post("free %d", static_cast<int>(static_cast<probe *>(x)->n)); }

void m_long(void *, int32_t a) { post("long %d", static_cast<int>(a)); }
void m_sym(void *, host_symbol *s) { post("sym [%s]", text(s)); }
void m_optlong(void *, int32_t a) { post("optlong %d", static_cast<int>(a)); }
void m_optsym(void *, host_symbol *s) { post("optsym [%s]", text(s)); }
void m_list(void *, host_symbol *s, int16_t argc, host_atom *argv) {
    post("list %s %d%s", text(s), static_cast<int>(argc), atoms(argc, argv).c_str());
}
void m_none(void *) { post("none"); }
void m_four(void *, int32_t a, host_symbol *b, int32_t c, host_symbol *d) {
    post("four %d [%s] %d [%s]", static_cast<int>(a), text(b), static_cast<int>(c), text(d));
}
void m_emit(void *x, int32_t a) {
    host_atom out[2]{};
    out[0].a_type = ATOM_LONG;
    out[0].a_w.w_long = a;
    out[1].a_type = ATOM_SYMBOL;
    out[1].a_w.w_sym = gensym("a b");
    outlet_anything(static_cast<probe *>(x)->outlet, gensym("emitted"), 2, out);
}
// With n 5 and a 3 this returns 8 and posts nothing.
int32_t m_private(void *x, int32_t a) { return static_cast<probe *>(x)->n + a; }

}  // namespace

__attribute__((visibility("default"))) int main() {
    // The casts hide the real signatures from the compiler, so the codes must match the parameters
    // by hand: ARG_SYMBOL is name, ARG_OPT_LONG is n, and ARG_END closes the variable argument
    // list.
    setup(&probe_class, reinterpret_cast<method>(&probe_new), reinterpret_cast<method>(&probe_free),
          sizeof(probe), nullptr, ARG_SYMBOL, ARG_OPT_LONG, ARG_END);
    addmess(reinterpret_cast<method>(&m_long), "long", ARG_LONG, ARG_END);
    addmess(reinterpret_cast<method>(&m_sym), "sym", ARG_SYMBOL, ARG_END);
    addmess(reinterpret_cast<method>(&m_optlong), "optlong", ARG_OPT_LONG, ARG_END);
    addmess(reinterpret_cast<method>(&m_optsym), "optsym", ARG_OPT_SYMBOL, ARG_END);
    // ARG_LIST alone stands for three parameters of m_list: the symbol, the count and the atoms.
    addmess(reinterpret_cast<method>(&m_list), "list", ARG_LIST, ARG_END);
    addmess(reinterpret_cast<method>(&m_none), "none", ARG_END);
    addmess(reinterpret_cast<method>(&m_four), "four", ARG_LONG, ARG_SYMBOL, ARG_OPT_LONG, ARG_OPT_SYMBOL, ARG_END);
    addmess(reinterpret_cast<method>(&m_emit), "emit", ARG_LONG, ARG_END);
    addmess(reinterpret_cast<method>(&m_private), "secret", ARG_PRIVATE, ARG_LONG, ARG_END);
    post("probe main");
    return 0;
}
