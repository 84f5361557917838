# Small helpers shared by every module: one static library per module with the project's warnings,
# and test registration with CTest labels.

function(quillon_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
endfunction()

# quillon_target_path(<var> <path>): <path> as a program built here sees it. A Windows program
# cross-built on Linux runs under Wine, which shows the build machine's root as drive Z:.
function(quillon_target_path var path)
    if(CMAKE_CROSSCOMPILING AND WIN32 AND path MATCHES "^(/|[$]<TARGET_FILE:)")
        set(path "Z:${path}")
    endif()
    set(${var} "${path}" PARENT_SCOPE)
endfunction()

# quillon_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library quillon_<name> whose public headers are included as
# "brightwick/<name>/...".
function(quillon_module name)
    cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(quillon_${name} STATIC ${M_SOURCES})
    target_include_directories(quillon_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(quillon_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    quillon_warnings(quillon_${name})
endfunction()

# quillon_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [PROCESSORS n])
# One GoogleTest executable; each TEST becomes its own CTest entry via gtest_discover_tests.
function(quillon_test name)
    cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} quillon_testing GTest::gtest GTest::gtest_main GTest::gmock)
    quillon_warnings(${name})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # The cores a test keeps busy (a model run on two threads): CTest then runs no more beside it
    # than the machine has, so that the tests beside it are not starved into their time limits.
    if(NOT T_PROCESSORS)
        set(T_PROCESSORS 1)
    endif()
    # A cross-built test program lists its tests when the tests run (under Wine), not at build time.
    if(CMAKE_CROSSCOMPILING)
        set(discovery_mode PRE_TEST)
    else()
        set(discovery_mode POST_BUILD)
    endif()
    gtest_discover_tests(${name}
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS}
        DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode})
endfunction()
