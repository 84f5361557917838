# Every third-party dependency is found here, once. All come from Debian packages except llama.cpp
# and cpp-httplib, which scripts/setup.sh takes from the pinned llama.cpp source into a cache outside
# the tree; QUILLON_LLAMA_PREFIX and QUILLON_HTTPLIB_DIR point at them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

set(QUILLON_LLAMA_PREFIX "" CACHE PATH "Install prefix of the pinned llama.cpp build")
if(QUILLON_LLAMA_PREFIX)
    list(PREPEND CMAKE_PREFIX_PATH "${QUILLON_LLAMA_PREFIX}")
    # A build folder configured against another llama.cpp install (another version, or the same one
    # with other patches) forgets what it found there, so nothing of the old install is linked.
    get_cmake_property(cached_variables CACHE_VARIABLES)
    foreach(variable IN LISTS cached_variables)
        get_property(type CACHE "${variable}" PROPERTY TYPE)
        if(NOT variable STREQUAL "QUILLON_LLAMA_PREFIX" AND type MATCHES "^(PATH|FILEPATH)$"
           AND "${${variable}}" MATCHES "/llama[.]cpp-[^/]+(/|$)")
            string(FIND "${${variable}}/" "${QUILLON_LLAMA_PREFIX}/" at)
            if(NOT at EQUAL 0)
                unset(${variable} CACHE)
            endif()
        endif()
    endforeach()
endif()

# cpp-httplib: one header and one source file, compiled here (as a static library, position
# independent for the shared libraries that link it). The settings are part of its interface: every
# user sees the same ones.
set(QUILLON_HTTPLIB_DIR "" CACHE PATH "Folder holding cpp-httplib's httplib.h and httplib.cpp")
if(NOT QUILLON_HTTPLIB_DIR AND QUILLON_LLAMA_PREFIX)
    # The set-up keeps it beside the llama.cpp install it comes from: .../llama.cpp-<version>-<flavour>
    # and .../cpp-httplib-<version>.
    string(REGEX REPLACE "llama[.]cpp-([^/-]+)-[^/]+$" "cpp-httplib-\\1" QUILLON_HTTPLIB_DIR "${QUILLON_LLAMA_PREFIX}")
endif()
# A source folder compiled for the target, so a cross build looks for it as it is (not under the
# target's root folders).
find_path(QUILLON_HTTPLIB_INCLUDE NAMES httplib.h PATHS "${QUILLON_HTTPLIB_DIR}" REQUIRED NO_DEFAULT_PATH
    NO_CMAKE_FIND_ROOT_PATH)
set(httplib_source "${QUILLON_HTTPLIB_INCLUDE}/httplib.cpp")
file(READ "${httplib_source}" text)
# A request's headers must arrive whole within a deadline counted from their first byte, and its
# body within another counted from the end of the headers. The library times out each wait for the
# next bytes only, so a client sending one byte a second held a worker for as long as it liked, and
# a few dozen such clients held them all. The server's stream gets the library's own overall limit
# (the one its clients use), set when a request begins and moved on once its headers are in. Only
# the compiled source changes; the header, which every user includes, stays as it is.
function(quillon_httplib_replace old new)
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "cpp-httplib has changed: the request deadlines cannot be added (no \"${old}\")")
    endif()
    string(REPLACE "${old}" "${new}" replaced "${text}")
    set(text "${replaced}" PARENT_SCOPE)
endfunction()
quillon_httplib_replace("  void set_readable_hint() { readable_hint_ = true; }\n\nprivate:\n  bool ensure_readable();\n\n  socket_t sock_;"
    "  void set_readable_hint() { readable_hint_ = true; }\n  void extend_deadline(time_t msec) { max_timeout_msec_ = duration() + msec; }\n\nprivate:\n  bool ensure_readable();\n\n  socket_t sock_;")
quillon_httplib_replace("write_timeout_sec, write_timeout_usec);\n        // process_server_socket_core() only gets here"
    "write_timeout_sec, write_timeout_usec,\n                          QUILLON_HEADER_DEADLINE_MSEC, std::chrono::steady_clock::now());\n        // process_server_socket_core() only gets here")
quillon_httplib_replace("  if (!detail::read_headers(strm, req.headers)) {\n    res.status = StatusCode::BadRequest_400;\n    output_error_log(Error::InvalidHeaders, &req);\n    return write_response(strm, close_connection, req, res);\n  }\n"
    "  if (!detail::read_headers(strm, req.headers)) {\n    res.status = StatusCode::BadRequest_400;\n    output_error_log(Error::InvalidHeaders, &req);\n    return write_response(strm, close_connection, req, res);\n  }\n  if (auto *socket_strm = dynamic_cast<detail::SocketStream *>(&strm)) {\n    socket_strm->extend_deadline(QUILLON_BODY_DEADLINE_MSEC);\n  }\n")
if(MINGW)
    # MinGW's emulated thread-local storage frees a thread's variables before their destructors run,
    # so a thread that ends after touching a thread_local object with a destructor corrupts the heap
    # (every short-lived worker of the window that spoke HTTP did). cpp-httplib's thread_local tables
    # are only ever read: in the copy compiled for Windows they are plain statics, and its per-thread
    # certificate callback is kept behind a pointer, which has no destructor.
    string(REPLACE "thread_local auto re = std::regex(" "static const auto re = std::regex(" text "${text}")
    string(REPLACE "thread_local const std::regex" "static const std::regex" text "${text}")
    string(REPLACE "thread_local case_ignore::unordered_set<std::string> prohibited_trailers"
        "static const case_ignore::unordered_set<std::string> prohibited_trailers" text "${text}")
    string(REPLACE "thread_local const std::set<std::string> methods" "static const std::set<std::string> methods"
        text "${text}")
    string(REPLACE "static thread_local VerifyCallback callback;\n  return callback;"
        "static thread_local VerifyCallback *callback = new VerifyCallback;\n  return *callback;" text "${text}")
    string(REGEX MATCH "thread_local [^;=(]*(regex|set<|VerifyCallback callback)" left "${text}")
    if(left)
        message(FATAL_ERROR "cpp-httplib has a thread_local object with a destructor left: ${left}")
    endif()
endif()
set(httplib_source "${CMAKE_CURRENT_BINARY_DIR}/httplib-quillon/httplib.cpp")
file(WRITE "${httplib_source}.new" "${text}")
file(COPY_FILE "${httplib_source}.new" "${httplib_source}" ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLON_HTTPLIB_INCLUDE}/httplib.cpp")
add_library(quillon_httplib STATIC "${httplib_source}")
# The deadlines: headers within 5 s of their first byte (a client on this machine sends them at
# once), a body within 120 s of the headers' end (the largest batch upload, 256 MiB, over a slow
# local network).
target_compile_definitions(quillon_httplib PRIVATE QUILLON_HEADER_DEADLINE_MSEC=5000 QUILLON_BODY_DEADLINE_MSEC=120000)
set_target_properties(quillon_httplib PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quillon_httplib SYSTEM PUBLIC "${QUILLON_HTTPLIB_INCLUDE}")
target_compile_features(quillon_httplib PUBLIC cxx_std_17)
target_compile_options(quillon_httplib PRIVATE -w)
target_compile_definitions(quillon_httplib PUBLIC
    CPPHTTPLIB_TCP_NODELAY=1          # answers leave at once instead of waiting on Nagle's algorithm
    CPPHTTPLIB_LISTEN_BACKLOG=512     # many clients connecting at the same moment are not reset
    # Our clients send a body whole and then read the answer. Asking first ("Expect: 100-continue",
    # the library's default for bodies of 1 KiB or more) loses the service's early refusal (a 403
    # or 413 before the body is read) whenever the connection closes while the body is still going.
    CPPHTTPLIB_EXPECT_100_THRESHOLD=0)
# HTTPS (the model download) through OpenSSL; certificates are checked against the system's own
# authorities (OpenSSL's default locations; the certificate store on Windows).
find_package(OpenSSL 3.0 REQUIRED)
target_compile_definitions(quillon_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(quillon_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(WIN32)
    target_link_libraries(quillon_httplib PUBLIC ws2_32 crypt32)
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
