// The model file check on any bytes. Property: a sentence that names the file (InvalidModelError),
// or a header llama.cpp's own GGUF reader takes too; never a crash or an allocation beyond the file.
#include "brightwick/llm/gguf_check.h"
#include "brightwick/llm/model_file.h"
#include "fuzz_check.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstdio>
#include <string>

using quillon::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        brightwick::llm::check_model_bytes(bytes, "model.gguf");
    } catch (const brightwick::llm::InvalidModelError& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("model.gguf "), "the sentence names the file: " + std::string(e.what()));
        return 0;
    }
    // Accepted: ggml's reader, which trusts the header, reads it as well.
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::rewind(file);
    ggml_context* tensors = nullptr;
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = &tensors;
    gguf_context* ctx = gguf_init_from_file_ptr(file, params);
    std::fclose(file);
    FUZZ_CHECK(ctx != nullptr, "ggml reads an accepted header: " + printable(bytes));
    gguf_free(ctx);
    if (tensors) ggml_free(tensors);
    return 0;
}
