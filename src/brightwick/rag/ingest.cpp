#include "brightwick/rag/ingest.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace brightwick::rag {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get_logger("brightwick.rag.ingest");
    return instance;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, int chunk_size, int overlap) {
    const std::int64_t step = static_cast<std::int64_t>(chunk_size) - overlap;
    if (step <= 0)
        throw std::invalid_argument("chunk overlap (" + std::to_string(overlap) +
                                    ") must be smaller than the chunk size (" + std::to_string(chunk_size) + ")");
    const std::u32string cps = text::decode(text);
    const auto length = static_cast<std::int64_t>(cps.size());
    std::vector<std::string> chunks;
    for (std::int64_t start = 0; start < length; start += step) {
        const std::int64_t end = start + chunk_size;
        if (end > start) {
            const std::int64_t stop = std::min(end, length);
            const std::u32string_view window(cps.data() + start, static_cast<std::size_t>(stop - start));
            const std::u32string_view trimmed = text::trim(window);
            if (!trimmed.empty()) chunks.push_back(text::encode(trimmed));
        }
        if (end >= length) break;
    }
    return chunks;
}

int ingest_text(std::string_view text, const std::string& doc_name, RAGIndex& index, int chunk_size, int overlap) {
    const std::vector<std::string> chunks = chunk_text(text, chunk_size, overlap);
    if (chunks.empty()) {
        logger()->warn("No chunks produced for document '{}'.", doc_name);
        return 0;
    }
    const int count = index.add_chunks(doc_name, chunks);
    logger()->info("Ingested {} chunks for '{}'.", count, doc_name);
    return count;
}

}  // namespace brightwick::rag
