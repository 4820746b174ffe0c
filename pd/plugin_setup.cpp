// The entry of one plug-in binary for Pure Data, which calls the routine
// named after the class (cuedex~ -> cuedex_tilde_setup) when it loads the
// binary. The plug-in's own entry point, main, is called from here through
// the adapter; the binary exports nothing else (pd/external.map), so the
// main of two plug-ins never meet, nor meet Pure Data's.
extern "C" int cdx_plugin_main() __asm__("main");
extern "C" void cdx_register_plugin(const char *name, int (*entry)());

extern "C" __attribute__((visibility("default"))) void CDX_SETUP_NAME(void) {
    cdx_register_plugin(CDX_CLASS_NAME, cdx_plugin_main);
}
