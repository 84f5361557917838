# Every third-party dependency is found here, once. All come from Debian packages except llama.cpp,
# which scripts/setup.sh builds from the pinned source into a cache outside the tree; point
# CMAKE_PREFIX_PATH (or QUILLON_LLAMA_PREFIX) at that install.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(QUILLON_LLAMA_PREFIX "" CACHE PATH "Install prefix of the pinned llama.cpp build")
if(QUILLON_LLAMA_PREFIX)
    list(PREPEND CMAKE_PREFIX_PATH "${QUILLON_LLAMA_PREFIX}")
endif()
find_package(ggml REQUIRED)
find_package(Llama REQUIRED)
# llama.cpp's helper library (chat templates, sampling) is kept beside its install by the set-up.
find_library(LLAMA_COMMON_LIB NAMES llama-common PATHS ${CMAKE_PREFIX_PATH} PATH_SUFFIXES lib REQUIRED NO_DEFAULT_PATH)
find_library(LLAMA_COMMON_BASE_LIB NAMES llama-common-base PATHS ${CMAKE_PREFIX_PATH} PATH_SUFFIXES lib REQUIRED NO_DEFAULT_PATH)
find_path(LLAMA_COMMON_INCLUDE NAMES chat.h PATHS ${CMAKE_PREFIX_PATH} PATH_SUFFIXES include/llama-common REQUIRED NO_DEFAULT_PATH)
get_filename_component(QUILLON_LLAMA_ROOT "${LLAMA_COMMON_INCLUDE}/../.." ABSOLUTE)
add_library(quillon_llama_common INTERFACE)
target_link_libraries(quillon_llama_common INTERFACE "${LLAMA_COMMON_LIB}" "${LLAMA_COMMON_BASE_LIB}" llama)
target_include_directories(quillon_llama_common SYSTEM INTERFACE "${LLAMA_COMMON_INCLUDE}")

if(QUILLON_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
