// The model file check on any bytes. Property: a sentence that names the file (InvalidModelError),
// or a header that llama.cpp's own GGUF reader then reads without a crash or an allocation beyond
// the file. That reader may still refuse a header the check passed (the model manager answers its
// refusal with a sentence too); the check passes no header that makes it crash.
#include "brightwick/llm/gguf_check.h"
#include "brightwick/llm/model_file.h"
#include "fuzz_check.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstdio>
#include <string>


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        brightwick::llm::check_model_bytes(bytes, "model.gguf");
    } catch (const brightwick::llm::InvalidModelError& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("model.gguf "), "the sentence names the file: " + std::string(e.what()));
        return 0;
    }
    // Accepted: ggml's reader, which trusts the header, reads it or refuses it, and nothing worse.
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
    if (ctx) gguf_free(ctx);
    if (tensors) ggml_free(tensors);
    return 0;
}
