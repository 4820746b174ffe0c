// The entry of one plug-in binary for Pure Data, which calls the routine
// named after the class (cuedex~ -> cuedex_tilde_setup) when it loads the
// binary. The plug-in's own entry point, main, is called from here through
// the adapter; the binary exports nothing else (pd/external.map), so the
// main of two plug-ins never meet, nor meet Pure Data's.
extern "C" int cdx_plugin_main() __asm__("main");
extern "C" void cdx_register_plugin(const char *name, int (*entry)());

// Pure Data's own console call (m_pd.h), by its own name: host_names.h gives
// the plug-in's post a prefix, so that it reaches the adapter instead.
extern "C" void pd_console_post(const char *fmt, ...) __asm__("post");

#ifndef CDX_VERSION
#define CDX_VERSION "0"
#endif

// [main thread]
extern "C" __attribute__((visibility("default"))) void CDX_SETUP_NAME(void) {
    // One line when Pure Data loads the class, as libraries print theirs:
    // the class, the version of the release it comes from, the library.
    pd_console_post("%s %s (cuedex)", CDX_CLASS_NAME, CDX_VERSION);
    cdx_register_plugin(CDX_CLASS_NAME, cdx_plugin_main);
}
