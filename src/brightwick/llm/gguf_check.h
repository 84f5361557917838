// The check every model file passes before llama.cpp reads it. llama.cpp and ggml trust a file's
// header: counts and lengths are allocated as given, and values its loader asserts on (a layer count
// of 0 or 2^31, more experts than it has room for, two tokens spelled alike) end the process. This
// reader walks the whole header and metadata itself, within the file's size, and holds the values
// the engine asserts on to what it accepts, so a damaged or hostile file is refused with a sentence
// instead.
//
// Pure functions of their input; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brightwick::llm {

// Throws InvalidModelError (model_file.h) with a sentence that names the file and says what is wrong
// with it: not a regular file, empty, not GGUF, a version other than 2 or 3, counts or lengths beyond
// the file, an alignment that is not a power of two, tensors whose data lies outside the file, no
// weights, no architecture, a layer count outside 1 to 512, attention heads, experts or a
// vocabulary the engine cannot take.
void check_model_file(const std::filesystem::path& path);

// Whether the file begins with the GGUF signature (false when it cannot be read).
bool has_gguf_signature(const std::filesystem::path& path);

// The same for the bytes of a whole file, under the name `name`.
void check_model_bytes(std::string_view bytes, const std::string& name);

}  // namespace brightwick::llm
