# Sanitizer and fuzzing builds of our own code. The pinned llama.cpp and the Debian libraries stay
# as they were built; only what this project compiles is instrumented.
#
#   -DQUILLON_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer) and UBSan
#   -DQUILLON_SANITIZE=thread              ThreadSanitizer
#   -DQUILLON_FUZZ=ON                      libFuzzer targets under tests/fuzz (clang only)
#
# Every finding stops the program (no recovery), so a sanitizer report always fails its test.

set(QUILLON_SANITIZE "" CACHE STRING "Comma-separated sanitizers for our code (address,undefined or thread)")
option(QUILLON_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(QUILLON_SANITIZE)
    set(quillon_sanitize_flags -fsanitize=${QUILLON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    # GCC leaves the float-to-integer overflow check out of its "undefined" group; clang has it in.
    if(QUILLON_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND quillon_sanitize_flags -fsanitize=float-cast-overflow)
    endif()
    add_compile_options(${quillon_sanitize_flags})
    add_link_options(-fsanitize=${QUILLON_SANITIZE})
endif()

if(QUILLON_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "QUILLON_FUZZ needs clang (libFuzzer); configure with CC=clang CXX=clang++")
    endif()
    # Coverage instrumentation for everything the fuzz targets link; the targets themselves add
    # libFuzzer's main with -fsanitize=fuzzer.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
