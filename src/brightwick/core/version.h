// The program's version, as the build names it (the project's version in CMake): "0.1.0".
#pragma once

namespace brightwick {

const char* version();

}  // namespace brightwick
