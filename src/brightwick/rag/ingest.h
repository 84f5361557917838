// Cutting a document's text into overlapping chunks and handing them to the retrieval index.
// Free functions; chunk_text is pure, ingest_text is as thread-safe as the index it is given.
#pragma once

#include "brightwick/core/page_start.h"
#include "brightwick/rag/index.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::rag {

// The chunks of `text`: windows of `chunk_size` code points starting `chunk_size - overlap` code
// points apart, each trimmed of whitespace (the system's set); empty windows are dropped, and the
// last window may be shorter. A blank text gives no chunk, as does a window length of zero or less.
// Throws std::invalid_argument when the step `chunk_size - overlap` is zero or negative, whatever
// the text (such a walk would never end): the settings accept any pair, and ingestion refuses it.
std::vector<std::string> chunk_text(std::string_view text, int chunk_size = 512, int overlap = 64);

// The chunks of chunk_text, each with the byte offset of its first character in `text` (in the
// text's valid UTF-8 form, where ill-formed bytes count as the three bytes of U+FFFD).
struct ChunkSpan {
    std::string text;
    std::size_t offset;
};
std::vector<ChunkSpan> chunk_spans(std::string_view text, int chunk_size = 512, int overlap = 64);

using brightwick::PageStart;

// A document's text as extraction gives it: for a source with pages, where each page that
// contributed text starts (offsets ascending) and how many pages the source has.
struct DocumentText {
    std::string text;
    std::vector<PageStart> page_starts;
    std::optional<int> page_count;
};

// The page of the character at byte `offset`: the last page starting at or before it; nothing
// without page starts.
std::optional<int> page_at(const std::vector<PageStart>& page_starts, std::size_t offset);

// Cuts `text` and stores its chunks in `index` under `doc_name`; returns the number stored. A text
// without chunks is logged and leaves the index untouched. Failures of the index reach the caller.
int ingest_text(std::string_view text, const std::string& doc_name, RAGIndex& index, int chunk_size = 512,
                int overlap = 64);

// The rows of `doc` under `doc_name`: its chunks, the page of each chunk's first character (when
// the document has page starts) and its page count in the metadata. No chunk for a blank text.
DocumentChunks prepare_document(const DocumentText& doc, const std::string& doc_name, int chunk_size = 512,
                                int overlap = 64);

// Cuts `doc` and stores its chunks under `doc_name` with the page of each chunk's first character
// and the document's page count, in one transaction, without refitting (the caller refits once
// after a batch). Returns the number stored; a text without chunks is logged and stores nothing.
int store_document(const DocumentText& doc, const std::string& doc_name, RAGIndex& index, int chunk_size = 512,
                   int overlap = 64);

}  // namespace brightwick::rag
