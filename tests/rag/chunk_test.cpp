#include "brightwick/core/text.h"
#include "brightwick/rag/index.h"
#include "brightwick/rag/ingest.h"
#include "brightwick/rag/tfidf.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace rag = brightwick::rag;
namespace text = brightwick::text;
using quillon::testing::LogCapture;
using quillon::testing::TempDir;

namespace {

// A text whose every position holds a recognisable letter, so windows can be checked by content.
std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(unit);
    return s;
}

TEST(ChunkText, WindowsCountCodePointsAndDropBlankOnes) {
    const std::string l1000 = letters(1000), l513 = letters(513), cyrillic = repeat("ж", 600);
    struct Case {
        const char* name;
        std::string text;
        int chunk_size, overlap;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"1000 characters", l1000, 512, 64, {l1000.substr(0, 512), l1000.substr(448, 512), l1000.substr(896)}},
        {"exactly one window", letters(512), 512, 64, {letters(512)}},
        {"one past the window", l513, 512, 64, {l513.substr(0, 512), l513.substr(448)}},
        {"empty", "", 512, 64, {}},
        {"whitespace only", " \n\t\u3000\u00A0\x1C\u2028 ", 512, 64, {}},
        {"10,000 spaces then a letter", std::string(10'000, ' ') + "x", 512, 64, {"x"}},
        {"Cyrillic by characters", cyrillic, 512, 64, {repeat("ж", 512), repeat("ж", 152)}},
        // A negative overlap leaves gaps that belong to no chunk.
        {"negative overlap", "abcdefghijklmnop", 4, -2, {"abcd", "ghij", "mnop"}},
        // Leading whitespace is not stripped first: it shifts the windows.
        {"leading blanks shift windows", "   abcdefgh", 4, 1, {"a", "abcd", "defg", "gh"}},
        {"window length zero", "abcdef", 0, -3, {}},
        {"negative window length", "abcdef", -2, -5, {}},
    };
    for (const auto& c : cases) {
        const auto chunks = rag::chunk_text(c.text, c.chunk_size, c.overlap);
        EXPECT_EQ(chunks, c.expected) << c.name;
        for (const auto& chunk : chunks) EXPECT_FALSE(text::is_blank(chunk)) << c.name;
    }
    // 600 Cyrillic letters: windows of 512 and 152 letters, twice as many bytes.
    const auto chunks = rag::chunk_text(cyrillic);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(text::length(chunks[0]), 512u);
    EXPECT_EQ(chunks[0].size(), 1024u);
}

TEST(ChunkText, TrimsEachWindowWithTheSystemWhitespaceSet) {
    // Windows of 6 with step 4 start and end inside runs of U+3000, U+00A0, U+001C and newlines;
    // U+200B is not whitespace and stays.
    const std::string s = "ab\u3000\u3000\u3000\u3000cd\n\n\x1C\u00A0\u200Bef";
    EXPECT_EQ(rag::chunk_text(s, 6, 2), (std::vector<std::string>{"ab", "cd", "\u200Be", "\u200Bef"}));
}

TEST(ChunkText, RefusesAStepOfZeroOrLessWhateverTheText) {
    for (auto [size, overlap] : {std::pair{512, 512}, {10, 20}, {0, 0}, {-5, -5}}) {
        for (const char* t : {"some text", ""}) {
            try {
                rag::chunk_text(t, size, overlap);
                ADD_FAILURE() << "accepted chunk size " << size << " with overlap " << overlap;
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("overlap"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(IngestText, TextWithoutChunksIsLoggedAndLeavesTheIndexUntouched) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    LogCapture log;
    EXPECT_EQ(rag::ingest_text(" \n\u3000 ", "empty.txt", index), 0);
    EXPECT_EQ(log.count("[WARNING] brightwick.rag.ingest: No chunks produced for document 'empty.txt'."), 1);
    EXPECT_EQ(log.count("brightwick.rag.index"), 0);  // no refit happened
    EXPECT_EQ(index.stats().total_chunks, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / rag::RAGIndex::TFIDF_FILE));
}

TEST(IngestText, StoresTheChunksOfTheTextUnderItsName) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    std::string doc;
    for (int i = 0; doc.size() < 1000; ++i) doc += "word" + std::to_string(i) + " ";
    doc.resize(1000);
    const auto expected = rag::chunk_text(doc);
    ASSERT_EQ(expected.size(), 3u);

    LogCapture log;
    EXPECT_EQ(rag::ingest_text(doc, "notes.txt", index), 3);
    EXPECT_EQ(log.count("[INFO] brightwick.rag.ingest: Ingested 3 chunks for 'notes.txt'."), 1);
    const auto stats = index.stats();
    EXPECT_EQ(stats.total_chunks, 3);
    EXPECT_EQ(stats.total_docs, 1);
    // "word1" is only in the first window; the stored text is the chunk as cut.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto tokens = rag::tokenize(expected[i]);
        ASSERT_EQ(std::count(tokens.begin(), tokens.end(), "word1"), i == 0 ? 1 : 0);
    }
    const auto hits = index.query("word1");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_name, "notes.txt");
    EXPECT_EQ(hits[0].text, expected[0]);

    EXPECT_THROW(rag::ingest_text(doc, "bad.txt", index, 64, 64), std::invalid_argument);
    EXPECT_EQ(index.stats().total_chunks, 3);
}

}  // namespace

// Each span is its chunk and starts where that chunk's first character is in the text, for texts
// with characters of every UTF-8 length, white space at window edges, and ill-formed bytes (which
// count as U+FFFD in the valid form of the text).
TEST(ChunkSpans, OffsetsPointAtEachChunksFirstCharacter) {
    const std::string texts[] = {
        letters(1000),
        repeat("  é ab\u4e2d\U0001F600 \n", 120),
        repeat("word ", 7) + "\n\n\n" + repeat("Ωmega ", 50),
        std::string("ok \xff\xfe bytes ") + repeat("tail ", 60),
    };
    for (const std::string& raw : texts) {
        const std::string valid = text::to_valid_utf8(raw);
        const auto spans = rag::chunk_spans(raw, 40, 7);
        const auto chunks = rag::chunk_text(raw, 40, 7);
        ASSERT_EQ(spans.size(), chunks.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].text, chunks[i]);
            EXPECT_EQ(valid.substr(spans[i].offset, spans[i].text.size()), spans[i].text) << "chunk " << i;
            if (i > 0) {
                EXPECT_GT(spans[i].offset, spans[i - 1].offset);
            }
        }
    }
    EXPECT_THROW(rag::chunk_spans("text", 10, 10), std::invalid_argument);
}

TEST(ChunkSpans, PageOfAnOffsetIsTheLastPageStartingAtOrBeforeIt) {
    // Pages 1, 3 and 4 have text (page 2 was blank and left nothing).
    const std::vector<rag::PageStart> pages = {{0, 1}, {10, 3}, {25, 4}};
    const std::pair<std::size_t, std::optional<int>> cases[] = {
        {0, 1}, {9, 1}, {10, 3}, {24, 3}, {25, 4}, {1000, 4},
    };
    for (const auto& [offset, page] : cases) EXPECT_EQ(rag::page_at(pages, offset), page) << offset;
    EXPECT_EQ(rag::page_at({}, 5), std::nullopt);
}

TEST(StoreDocument, ChunksKeepThePageOfTheirFirstCharacterAndNoFitHappens) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // Three pages of 30 code points each; a window of 20 starting 15 apart.
    rag::DocumentText doc;
    for (int page = 1; page <= 3; ++page) {
        if (page > 1) doc.text += '\n';
        doc.page_starts.push_back({doc.text.size(), page});
        doc.text += "p" + std::to_string(page) + repeat(" zz", 9) + "x";
    }
    doc.page_count = 5;
    const auto spans = rag::chunk_spans(doc.text, 20, 5);
    EXPECT_EQ(rag::store_document(doc, "three.pdf", index, 20, 5), static_cast<int>(spans.size()));
    EXPECT_EQ(index.fit_count(), 0u);
    EXPECT_EQ(index.query("zz", 10).size(), 0u);  // not fitted yet
    index.refit();
    const auto hits = index.query("zz", 100);
    ASSERT_EQ(hits.size(), spans.size());
    for (const auto& hit : hits) {
        const auto span = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.text == hit.text; });
        ASSERT_NE(span, spans.end());
        EXPECT_EQ(hit.page, rag::page_at(doc.page_starts, span->offset)) << hit.text;
    }
    // Every page is someone's first page here, so the pages are all seen.
    std::set<int> seen;
    for (const auto& hit : hits) seen.insert(*hit.page);
    EXPECT_EQ(seen, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(index.documents(), (std::vector<rag::DocumentInfo>{{"three.pdf", static_cast<std::int64_t>(spans.size()), 5}}));

    // A text without page starts stores its chunks without a page and the document without a count.
    EXPECT_EQ(rag::store_document({"plain words here", {}, std::nullopt}, "plain.txt", index), 1);
    index.refit();
    const auto plain = index.query("plain words");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain[0].doc_name, "plain.txt");
    EXPECT_EQ(plain[0].page, std::nullopt);
    EXPECT_EQ(index.documents().back(), (rag::DocumentInfo{"plain.txt", 1, std::nullopt}));
}
