// Where one page's text starts in a document's text: a byte offset and the 1-based page number.
// Extraction reports them; the knowledge base keeps each chunk's page by them.
#pragma once

#include <cstddef>

namespace brightwick {

struct PageStart {
    std::size_t offset;
    int page;
};

}  // namespace brightwick
