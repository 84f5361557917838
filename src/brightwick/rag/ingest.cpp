/*
 * Turns a document's text into overlapping chunks and passes them to the index. The text is
 * decoded into code points, walk_windows cuts and trims the windows, and its callers encode what
 * it emits back to UTF-8. The plain path runs from chunk_text to ingest_text; the paged one runs
 * from chunk_spans, which adds byte offsets, through prepare_document to store_document. Both log
 * a warning and return 0 without calling the index when no chunk results.
 */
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

namespace {

// Bytes the code point takes in UTF-8, for example 2 for U+00E9 and 3 for U+20AC.
std::size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void check_step(std::int64_t step, int chunk_size, int overlap) {
    if (step <= 0)
        throw std::invalid_argument("chunk overlap (" + std::to_string(overlap) +
                                    ") must be smaller than the chunk size (" + std::to_string(chunk_size) + ")");
}

// Calls emit(window, first code point) for each non-empty trimmed window.
template <class Emit>
void walk_windows(const std::u32string& cps, int chunk_size, int overlap, Emit&& emit) {
    // Widened before subtracting, because a very negative overlap would overflow an int.
    const std::int64_t step = static_cast<std::int64_t>(chunk_size) - overlap;
    check_step(step, chunk_size, overlap);
    const auto length = static_cast<std::int64_t>(cps.size());
    for (std::int64_t start = 0; start < length; start += step) {
        const std::int64_t end = start + chunk_size;
        // A chunk size of zero or less can still give a positive step, as 0 with an overlap of -5
        // does; such a walk emits nothing and ends with the text.
        if (end > start) {
            const std::int64_t stop = std::min(end, length);
            const std::u32string_view window(cps.data() + start, static_cast<std::size_t>(stop - start));
            const std::u32string_view trimmed = text::trim(window);
            if (!trimmed.empty()) emit(trimmed, static_cast<std::size_t>(trimmed.data() - cps.data()));
        }
        // Without this stop a tail already covered would come out again: for 10 code points, size
        // 6 and overlap 2, the windows 0..6 and 4..10 cover the text, and a third from 8 would
        // repeat its last two.
        if (end >= length) break;
    }
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, int chunk_size, int overlap) {
    check_step(static_cast<std::int64_t>(chunk_size) - overlap, chunk_size, overlap);
    const std::u32string cps = text::decode(text);
    std::vector<std::string> chunks;
    walk_windows(cps, chunk_size, overlap,
                 [&](std::u32string_view window, std::size_t) { chunks.push_back(text::encode(window)); });
    return chunks;
}

std::vector<ChunkSpan> chunk_spans(std::string_view text, int chunk_size, int overlap) {
    check_step(static_cast<std::int64_t>(chunk_size) - overlap, chunk_size, overlap);
    const std::u32string cps = text::decode(text);
    std::vector<ChunkSpan> chunks;
    // Windows start in ascending order, so the byte offset is carried forward from one to the next.
    std::size_t at_cp = 0, at_byte = 0;
    walk_windows(cps, chunk_size, overlap, [&](std::u32string_view window, std::size_t first) {
        // Trimming can bring two windows to the same first character, so `first` may repeat but
        // does not fall; on a repeat the loop adds nothing and the offset stands.
        for (; at_cp < first; ++at_cp) at_byte += utf8_length(cps[at_cp]);
        chunks.push_back({text::encode(window), at_byte});
    });
    return chunks;
}

std::optional<int> page_at(const std::vector<PageStart>& page_starts, std::size_t offset) {
    const auto after = std::upper_bound(page_starts.begin(), page_starts.end(), offset,
                                        [](std::size_t o, const PageStart& p) { return o < p.offset; });
    // An offset before the first page start is given the first page. An offset equal to a start
    // belongs to that page, since upper_bound steps past equal entries.
    if (after == page_starts.begin()) return page_starts.empty() ? std::nullopt : std::optional<int>(page_starts.front().page);
    return std::prev(after)->page;
}

DocumentChunks prepare_document(const DocumentText& doc, const std::string& doc_name, int chunk_size, int overlap) {
    std::vector<ChunkSpan> spans = chunk_spans(doc.text, chunk_size, overlap);
    DocumentChunks rows{doc_name, {}};
    rows.chunks.reserve(spans.size());
    if (!doc.page_starts.empty()) rows.pages.reserve(spans.size());
    for (ChunkSpan& span : spans) {
        // Pages stay parallel to chunks, one entry per chunk, or wholly empty when the document
        // has no page starts.
        if (!doc.page_starts.empty()) rows.pages.push_back(page_at(doc.page_starts, span.offset));
        rows.chunks.push_back(std::move(span.text));
    }
    if (doc.page_count) rows.metadata["pages"] = *doc.page_count;
    return rows;
}

int store_document(const DocumentText& doc, const std::string& doc_name, RAGIndex& index, int chunk_size,
                   int overlap) {
    const DocumentChunks rows = prepare_document(doc, doc_name, chunk_size, overlap);
    if (rows.chunks.empty()) {
        logger()->warn("No chunks produced for document '{}'.", doc_name);
        return 0;
    }
    const int count = index.store_chunks(doc_name, rows.chunks, rows.pages, rows.metadata);
    logger()->info("Stored {} chunks for '{}'.", count, doc_name);
    return count;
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
