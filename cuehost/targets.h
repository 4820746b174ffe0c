// The objects a script names: `@N`, or a symbol that an object is bound to.
#pragma once

#include <string>

#include "core/records.h"
#include "host/host.h"

namespace cuehost {

// The live object the word names, or null after a script error.
void *find_target(const host_atom &word);

// The object as a cue list whose record cuehost may read by its layout: only
// an object of class "cuedex~" has that record. Null after a script error.
cuedex *find_cue_list(const host_atom &word);

// How the word is shown in errors.
std::string target_text(const host_atom &word);

}  // namespace cuehost
