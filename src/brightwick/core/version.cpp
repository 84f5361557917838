#include "brightwick/core/version.h"

namespace brightwick {

// Defined for this one file by the build, so a new version recompiles nothing else.
const char* version() { return QUILLON_VERSION; }

}  // namespace brightwick
