// A library that is not a plug-in: it exports no main.
extern "C" __attribute__((visibility("default"))) int not_main() { return 0; }
