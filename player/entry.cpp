// The player plug-in's one exported entry point.
#include "player/cueplay.h"

__attribute__((visibility("default"))) int main() { return player::cueplay_setup(); }
