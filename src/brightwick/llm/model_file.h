// What a GGUF model file holds, read before the file is used: the checks that tell a usable model
// from a damaged or foreign file, and the facts shown to the user (architecture, size in
// parameters, trained context, quantisation). Reads the file's header and metadata only, never
// the weights. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace brightwick::llm {

// The file is not a model llama.cpp can use; the message says why, for the user.
class InvalidModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ModelFileInfo {
    std::string file_name;
    std::uint64_t size_bytes = 0;
    std::string architecture;       // e.g. "llama", "qwen2"
    std::uint64_t parameter_count = 0;
    std::uint32_t context_length = 0;  // the trained context; 0 when the file does not say
    std::string quantisation;       // e.g. "Q4_K_M", "F16"
};

// Checks the file (GGUF signature and version, complete tensor data, the metadata llama.cpp needs
// to load it) and describes it. Throws InvalidModelError when the file is not a usable model.
ModelFileInfo inspect_model_file(const std::filesystem::path& path);

// "3.8 B", "494 M", "12 K": a parameter count as people write it.
std::string parameter_count_text(std::uint64_t count);

}  // namespace brightwick::llm
