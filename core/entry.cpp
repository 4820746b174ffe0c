// The plug-in's one exported entry point. The host calls it once after it has
// loaded the library.
#include "core/class_state.h"

__attribute__((visibility("default"))) int main() { return cuedex_setup(); }
