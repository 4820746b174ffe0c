// A plug-in whose main registers no class.
#include "host/host.h"

__attribute__((visibility("default"))) int main() {
    post("noclass main");
    return 0;
}
