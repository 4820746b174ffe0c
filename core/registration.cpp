// Registration of the cuedex~ class: the creation arguments, the seventeen
// messages and private methods, the class-wide symbols and the two
// read-completion callbacks. Everything here runs once, from the plug-in's
// main, before any object exists.
#include "core/accessors.h"
#include "core/class_state.h"
#include "core/lifecycle.h"
#include "cues/clear.h"
#include "cues/load_pipeline.h"
#include "cues/open.h"
#include "cues/preload.h"
#include "report/report.h"
#include "soundfile/file_table.h"

cuedex_class g_cuedex;

namespace {

// The host calls every routine through the one generic type and casts it back
// by the argument codes it was registered with.
template <typename Fn>
method as_method(Fn *fn) {
    return reinterpret_cast<method>(fn);
}

}  // namespace

int cuedex_setup() {
    setup(&g_cuedex.cls, as_method(cuedex_new), as_method(cuedex_free),
          static_cast<int32_t>(sizeof(cuedex)), nullptr, ARG_SYMBOL, ARG_OPT_LONG, ARG_END);

    // The order of this table is the order the class offers its messages in.
    addmess(as_method(open_message), "open", ARG_OPT_SYMBOL, ARG_END);
    addmess(as_method(preload_message), "preload", ARG_LIST, ARG_END);
    addmess(as_method(clear_message), "clear", ARG_LIST, ARG_END);
    addmess(as_method(cuedex_print), "print", ARG_END);
    addmess(as_method(cuedex_save), "save", ARG_PRIVATE, ARG_END);
    addmess(as_method(cuedex_embed), "embed", ARG_LONG, ARG_END);
    addmess(as_method(cuedex_assist), "assist", ARG_PRIVATE, ARG_END);
    addmess(as_method(fclose_message), "fclose", ARG_OPT_SYMBOL, ARG_END);
    addmess(as_method(cuedex_cuedump), "cuedump", ARG_END);
    addmess(as_method(getcurrentfile), "getcurrentfile", ARG_PRIVATE, ARG_END);
    addmess(as_method(getbufsize), "getbufsize", ARG_PRIVATE, ARG_END);
    addmess(as_method(unrefer), "unrefer", ARG_PRIVATE, ARG_END);
    addmess(as_method(getcues), "getcues", ARG_PRIVATE, ARG_END);
    addmess(as_method(setcues), "setcues", ARG_PRIVATE, ARG_END);
    addmess(as_method(sfilenew), "sfilenew", ARG_PRIVATE, ARG_END);
    addmess(as_method(getsfinfo), "getsfinfo", ARG_PRIVATE, ARG_END);
    addmess(as_method(cuereport), "cuereport", ARG_PRIVATE, ARG_END);

    g_cuedex.s_hash_x = gensym("#X");
    g_cuedex.s_empty = gensym("");
    g_cuedex.s_cue = gensym("cue");
    g_cuedex.s_none = gensym("none");
    g_cuedex.s_preload = gensym("preload");
    g_cuedex.s_preload_error = gensym("preload_error");

    // "getsfinfo" is offered to players but never looked up by this class.
    g_cuedex.s_getcurrentfile = gensym("getcurrentfile");
    g_cuedex.s_getbufsize = gensym("getbufsize");
    g_cuedex.s_unrefer = gensym("unrefer");
    g_cuedex.s_getcues = gensym("getcues");
    g_cuedex.s_setcues = gensym("setcues");
    g_cuedex.s_sfilenew = gensym("sfilenew");
    g_cuedex.s_cuereport = gensym("cuereport");

    g_cuedex.first_read_done = asyncfile_callback_new(load_first_done);
    g_cuedex.back_read_done = asyncfile_callback_new(load_back_done);
    return 0;
}
