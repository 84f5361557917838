// Cutting a document's text into overlapping chunks and handing them to the retrieval index.
// Free functions; chunk_text is pure, ingest_text is as thread-safe as the index it is given.
#pragma once

#include "brightwick/rag/index.h"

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

// Cuts `text` and stores its chunks in `index` under `doc_name`; returns the number stored. A text
// without chunks is logged and leaves the index untouched. Failures of the index reach the caller.
int ingest_text(std::string_view text, const std::string& doc_name, RAGIndex& index, int chunk_size = 512,
                int overlap = 64);

}  // namespace brightwick::rag
