/*
 * Reads a GGUF model file and gathers what can be told about it without loading its weights: name,
 * size, architecture, parameter count, quantisation and context length. The checks run from cheap
 * to costly: the first eight bytes, then the metadata and tensor descriptions, then a
 * vocabulary-only load by llama.cpp. A failed check ends the inspection with an InvalidModelError
 * whose sentence names the file, so later steps can rely on what earlier ones established. A
 * separate helper turns a parameter count into short text.
 */
#include "brightwick/llm/model_file.h"

#include "brightwick/core/open_file.h"
#include "brightwick/llm/engine.h"
#include "brightwick/llm/gguf_check.h"
#include "brightwick/utils/paths.h"

#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

namespace brightwick::llm {
namespace {

namespace fs = std::filesystem;

std::string shown_name(const fs::path& path) { return paths::utf8_path(path.filename()); }


// The names llama.cpp gives its file types (general.file_type).
const char* file_type_name(std::uint32_t type) {
    static const std::map<std::uint32_t, const char*> names = {
        {0, "F32"},      {1, "F16"},      {2, "Q4_0"},     {3, "Q4_1"},    {7, "Q8_0"},     {8, "Q5_0"},
        {9, "Q5_1"},     {10, "Q2_K"},    {11, "Q3_K_S"},  {12, "Q3_K_M"}, {13, "Q3_K_L"},  {14, "Q4_K_S"},
        {15, "Q4_K_M"},  {16, "Q5_K_S"},  {17, "Q5_K_M"},  {18, "Q6_K"},   {19, "IQ2_XXS"}, {20, "IQ2_XS"},
        {21, "Q2_K_S"},  {22, "IQ3_XS"},  {23, "IQ3_XXS"}, {24, "IQ1_S"},  {25, "IQ4_NL"},  {26, "IQ3_S"},
        {27, "IQ3_M"},   {28, "IQ2_S"},   {29, "IQ2_M"},   {30, "IQ4_XS"}, {31, "IQ1_M"},   {32, "BF16"},
        {36, "TQ1_0"},   {37, "TQ2_0"},   {38, "MXFP4_MOE"}};
    // A number the table lacks, such as 5 or 33, gives nullptr, and the caller then works the type
    // out from the tensors.
    const auto it = names.find(type);
    return it == names.end() ? nullptr : it->second;
}

// Reads an integer stored as any of three GGUF types. The stored type is looked up first because
// gguf's typed getters abort the process when asked for another type. A missing key, a negative
// number and a value of another type all come back as std::nullopt, so callers need one fallback
// only.
std::optional<std::uint64_t> unsigned_value(const gguf_context* ctx, const std::string& key) {
    const int64_t id = gguf_find_key(ctx, key.c_str());
    if (id < 0) return std::nullopt;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(ctx, id);
        case GGUF_TYPE_UINT64: return gguf_get_val_u64(ctx, id);
        case GGUF_TYPE_INT32: {
            const int32_t v = gguf_get_val_i32(ctx, id);
            return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
        }
        default: return std::nullopt;
    }
}

}  // namespace

ModelFileInfo inspect_model_file(const fs::path& path) {
    check_model_file(path);  // the header within the file and what the engine accepts, first
    ModelFileInfo info;
    info.file_name = shown_name(path);
    const std::string name = info.file_name;

    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw InvalidModelError("Not a file: " + name + ".");
    info.size_bytes = fs::file_size(path, ec);
    if (ec) throw InvalidModelError("Cannot read " + name + ": " + ec.message() + ".");

    UniqueFile file(open_file(path, "rb"));
    if (!file) throw InvalidModelError("Cannot read " + name + ".");
    std::array<unsigned char, 8> header{};
    const std::size_t got = std::fread(header.data(), 1, header.size(), file.get());
    // The length is tested first, so a file of fewer than four bytes is refused here, while one of
    // four to seven bytes with the right signature gets the "incomplete" message instead.
    if (got < 4 || std::memcmp(header.data(), "GGUF", 4) != 0)
        throw InvalidModelError(name + " is not a GGUF model file (it does not begin with the GGUF signature).");
    if (got < 8) throw InvalidModelError(name + " is incomplete: the file ends inside its header.");
    // The version is put together byte by byte, lowest first, so the result does not depend on the
    // machine's byte order. Bytes 03 00 00 00 give 3; the reverse order, 00 00 00 03, gives
    // 50331648 and is refused below.
    const std::uint32_t version = static_cast<std::uint32_t>(header[4]) | (static_cast<std::uint32_t>(header[5]) << 8) |
                                  (static_cast<std::uint32_t>(header[6]) << 16) |
                                  (static_cast<std::uint32_t>(header[7]) << 24);
    if (version < 2 || version > 3)
        throw InvalidModelError(name + " uses GGUF version " + std::to_string(version) +
                                ", which this version of Quillon cannot read (versions 2 and 3).");
    // The gguf parser reads from the stream's current position and expects the signature there, so
    // the eight bytes already read must be given back.
    std::rewind(file.get());

    // The metadata and the tensors' descriptions, without their data.
    engine::init_backend();
    // gguf fills this with a ggml context that the caller must free; with no_alloc it describes
    // each tensor's type and shape but holds no data. It has an owner of its own below, apart from
    // the gguf context.
    ggml_context* tensors = nullptr;
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = &tensors;
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file_ptr(file.get(), params), gguf_free);
    std::unique_ptr<ggml_context, decltype(&ggml_free)> tensor_owner(tensors, ggml_free);
    file.reset();
    if (!gguf) throw InvalidModelError(name + " is damaged or incomplete: its metadata cannot be read.");

    const int64_t n_tensors = gguf_get_n_tensors(gguf.get());
    if (n_tensors <= 0) throw InvalidModelError(name + " holds no weights.");
    // Tensor offsets count from the start of the data section, so the section's own offset is
    // added afterwards. With tensors at 0 (1000 bytes) and 1024 (500 bytes), data_end is 1524; a
    // data section starting at 4096 makes needed 5620. A longer file passes, and padding after the
    // last tensor is not required.
    std::uint64_t data_end = 0;
    for (int64_t i = 0; i < n_tensors; ++i)
        data_end = std::max<std::uint64_t>(data_end, gguf_get_tensor_offset(gguf.get(), i) + gguf_get_tensor_size(gguf.get(), i));
    const std::uint64_t needed = gguf_get_data_offset(gguf.get()) + data_end;
    if (info.size_bytes < needed)
        throw InvalidModelError(name + " is incomplete: " + std::to_string(info.size_bytes) + " of " +
                                std::to_string(needed) + " bytes (an interrupted download or copy?).");

    const int64_t arch_key = gguf_find_key(gguf.get(), "general.architecture");
    if (arch_key < 0 || gguf_get_kv_type(gguf.get(), arch_key) != GGUF_TYPE_STRING)
        throw InvalidModelError(name + " names no model architecture.");
    info.architecture = gguf_get_val_str(gguf.get(), arch_key);

    // Quantisation: the file's own type when it names one, else the type that holds most weights.
    std::map<ggml_type, std::uint64_t> by_type;
    // Weights are counted as elements, not bytes, so a compact quantised type is not outweighed by
    // a few wide tensors.
    for (ggml_tensor* t = tensors ? ggml_get_first_tensor(tensors) : nullptr; t; t = ggml_get_next_tensor(tensors, t)) {
        const auto n = static_cast<std::uint64_t>(ggml_nelements(t));
        info.parameter_count += n;
        by_type[t->type] += n;
    }
    const auto file_type = unsigned_value(gguf.get(), "general.file_type");
    if (const char* type_name = file_type ? file_type_name(static_cast<std::uint32_t>(*file_type)) : nullptr) {
        info.quantisation = type_name;
    } else if (!by_type.empty()) {
        // With 700 elements of q4_K and 300 of f32 this picks q4_K, shown as "Q4_K" to match the
        // upper-case names of the table. On a tie the type with the lower enum value wins.
        const auto most = std::max_element(by_type.begin(), by_type.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        info.quantisation = ggml_type_name(most->first);
        for (char& c : info.quantisation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The key is prefixed with the architecture, as in "llama.context_length". A value beyond 32
    // bits is capped rather than wrapped round to a small number.
    if (const auto n_ctx = unsigned_value(gguf.get(), info.architecture + ".context_length"))
        info.context_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n_ctx, UINT32_MAX));
    gguf.reset();

    // What llama.cpp itself reads before the weights: the architecture it must know, the
    // hyper-parameters and the vocabulary.
    llama_model_params model_params = llama_model_default_params();
    // Stops the load before the weights, so even a very large model is checked without needing the
    // memory to hold it.
    model_params.vocab_only = true;
    llama_model* model = llama_model_load_from_file(paths::utf8_path(path).c_str(), model_params);
    if (!model)
        throw InvalidModelError(name + " cannot be used: llama.cpp does not support its architecture \"" +
                                info.architecture + "\" or cannot read its metadata.");
    // Used only when the metadata gave no length or gave 0; a negative answer becomes 0 instead of
    // a huge unsigned number.
    if (info.context_length == 0) info.context_length = static_cast<std::uint32_t>(std::max(0, llama_model_n_ctx_train(model)));
    llama_model_free(model);
    return info;
}

// Divides by 1000 until the value is below 1000 or the last unit is reached, which also keeps the
// index inside the table. 7240000000 takes three steps to 7.24 and becomes "7.2 B"; 137000000
// becomes "137 M".
std::string parameter_count_text(std::uint64_t count) {
    const char* units[] = {"", " K", " M", " B", " T"};
    double value = static_cast<double>(count);
    int unit = 0;
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // Plain counts below 1000 are whole numbers, so they get no decimal: 999 stays "999", and 0
    // gives "0".
    if (unit == 0 || value >= 100.0)
        std::snprintf(text, sizeof text, "%.0f%s", value, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f%s", value, units[unit]);
    return text;
}

}  // namespace brightwick::llm
