// The TF-IDF model of the knowledge base: the tokeniser, the vectoriser and the sparse
// document-term matrix.
//
// The conventions follow the most widely used implementation of the method, so that rankings agree
// with it:
//   - text is lower-cased with the full Unicode mapping (U+0130 becomes "i" + U+0307, a capital
//     sigma at the end of a word becomes final sigma);
//   - a token is a maximal run of two or more word characters (letters L*, numbers N*, and "_");
//   - terms are the tokens and the pairs of adjacent tokens joined by one space;
//   - with more terms than `max_features`, the terms of highest total count across all documents
//     stay, ties going to the term that sorts first (code-point order);
//   - the vocabulary is sorted by code point; a term's column is its position in it;
//   - idf = ln((1 + n) / (1 + df)) + 1, tf = 1 + ln(count) (sublinear), rows scaled to unit length.
// Pure values and functions; a fitted TfidfVectorizer is immutable and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brightwick::rag {

// Memory for the arrays that grow with the store (the matrix, and the working arrays of a fit).
// Blocks of kLargeArrayBytes or more are mapped on their own and, on Linux, marked for transparent
// huge pages, so that filling fresh memory takes one page fault per 2 MiB rather than per 4 KiB;
// smaller blocks come from operator new.
inline constexpr std::size_t kLargeArrayBytes = std::size_t{256} << 10;
void* large_array_allocate(std::size_t bytes);
void large_array_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeArrayAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    using value_type = T;
    LargeArrayAllocator() noexcept = default;
    template <class U>
    LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(large_array_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { large_array_deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeArrayAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

// Lower-cased tokens of `text` in order (UTF-8). Invalid UTF-8 bytes separate tokens.
std::vector<std::string> tokenize(std::string_view text);

// The terms of `text` in the order the vectoriser counts them: every token, then every pair of
// adjacent tokens ("a b").
std::vector<std::string> analyze(std::string_view text);

struct TfidfParams {
    bool sublinear_tf = true;
    std::size_t max_features = 50'000;
    // Terms are n-grams of tokens with ngram_min <= n <= ngram_max; only 1..2 is supported.
    int ngram_min = 1;
    int ngram_max = 2;
};

// A sparse matrix in compressed-column form: the entries of column j are at positions
// col_starts[j] .. col_starts[j+1] - 1 of row_indices/values, rows ascending. Columns are what a
// query walks (one column per query term), so this is also the form kept in memory and on disk.
struct SparseMatrix {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    LargeArray<std::uint64_t> col_starts{0};
    LargeArray<std::uint32_t> row_indices;
    LargeArray<float> values;

    std::size_t nnz() const noexcept { return row_indices.size(); }
};

// A sparse vector of unit length: (column, weight) pairs, columns ascending.
using SparseVector = std::vector<std::pair<std::uint32_t, double>>;

// Hands a fit its documents one after another: stores the next one in `doc` and returns true, or
// returns false after the last. The text needs to stay valid only until the next call.
using DocumentReader = std::function<bool(std::string_view& doc)>;

class TfidfVectorizer {
public:
    explicit TfidfVectorizer(TfidfParams params = {});

    // A fitted model rebuilt from its parts (as read from a file). Throws std::invalid_argument when
    // the parts do not form one: terms not strictly ascending, lengths that differ, idf not finite.
    static TfidfVectorizer from_parts(TfidfParams params, std::vector<std::string> terms,
                                      std::vector<double> idf);

    // Fits over `docs` and returns their matrix, one row per document in order. A store whose
    // documents hold no term at all gives an empty vocabulary and all-zero rows: queries then find
    // nothing, which is the sound answer for it. Throws std::length_error beyond 2^32 - 1 documents.
    SparseMatrix fit_transform(const std::vector<std::string>& docs);
    // The same over documents read one at a time, none of them kept after it has been read (as rows
    // stepped through in a database).
    SparseMatrix fit_transform_from(const DocumentReader& read_next);

    // The unit-length vector of `text` over the fitted vocabulary; terms outside it are ignored.
    // Empty when nothing of `text` is in the vocabulary.
    SparseVector transform(std::string_view text) const;

    const TfidfParams& params() const noexcept { return _params; }
    // The sorted vocabulary; a term's column is its index here.
    const std::vector<std::string>& terms() const noexcept { return _terms; }
    const std::vector<double>& idf() const noexcept { return _idf; }

    // Column of `term`, or -1.
    std::int64_t column_of(std::string_view term) const;

private:
    TfidfParams _params;
    std::vector<std::string> _terms;
    std::vector<double> _idf;
};

// Cosine similarity of the unit vector `query` with each of the first `row_limit` rows of `matrix`
// (rows of unit length or zero, entries positive, as fit_transform and the model files give them).
// Returns (row, score) for every row that shares a term with the query, in no particular order.
// Only the columns of the query's terms are visited; the calling thread keeps one accumulator per
// row between calls, so a query costs the entries it walks, not the size of the store.
std::vector<std::pair<std::uint32_t, double>> cosine_scores(const SparseMatrix& matrix, const SparseVector& query,
                                                            std::uint32_t row_limit);

// The at most `k` best of those scores that reach `min_score`: highest first, equal scores in row
// order (lower row first). The same scores as cosine_scores, without building the list of them all.
std::vector<std::pair<std::uint32_t, double>> top_scores(const SparseMatrix& matrix, const SparseVector& query,
                                                         std::uint32_t row_limit, std::size_t k, double min_score);

}  // namespace brightwick::rag
