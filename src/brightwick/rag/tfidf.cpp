/*
 * Turns query text into a weighted vector over a fitted vocabulary and scores that vector against
 * the columns of a document-term matrix. Text is split into tokens, tokens and adjacent pairs are
 * looked up by binary search in the sorted terms, and the resulting columns are counted, weighted
 * by idf and scaled to unit length. Scoring adds up products in per-thread scratch arrays that
 * both scoring functions share. Each of them resets the rows it reads back, because the next call
 * on that thread takes a zero sum to mean a row not yet reached.
 */
#include "brightwick/rag/tfidf.h"
#include "brightwick/rag/tfidf_tokens.h"

#include "brightwick/core/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brightwick::rag {
namespace {

using namespace tfidf_detail;

// Runs from the constructor, which from_parts also goes through. Once it passes, at least one of
// single tokens and pairs is in use.
void check_params(const TfidfParams& p) {
    if (p.ngram_min < 1 || p.ngram_max > 2 || p.ngram_min > p.ngram_max)
        throw std::invalid_argument("TF-IDF n-gram range must lie within 1..2");
    if (p.max_features == 0) throw std::invalid_argument("TF-IDF max_features must be positive");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------------------------

std::vector<std::string> tokenize(std::string_view s) {
    std::vector<std::string> out;
    TokenBuffer buf;
    scan_tokens(s, buf, [&](std::string_view t, std::uint64_t) { out.emplace_back(t); });
    return out;
}

std::vector<std::string> analyze(std::string_view s) {
    std::vector<std::string> out = tokenize(s);
    const std::size_t n = out.size();
    // The bound is the token count taken before the loop, since `out` grows as pairs are appended.
    // "red green blue" gives the three tokens, then "red green" and "green blue". Writing i + 1 <
    // n rather than i < n - 1 keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(out[i] + ' ' + out[i + 1]);
    return out;
}

TfidfVectorizer::TfidfVectorizer(TfidfParams params) : _params(params) { check_params(_params); }

TfidfVectorizer TfidfVectorizer::from_parts(TfidfParams params, std::vector<std::string> terms,
                                            std::vector<double> idf) {
    TfidfVectorizer v(params);
    if (terms.size() != idf.size()) throw std::invalid_argument("vocabulary and idf differ in length");
    if (terms.size() > params.max_features) throw std::invalid_argument("vocabulary larger than max_features");
    if (terms.size() > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("vocabulary too large");
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (terms[i].empty() || !text::is_valid_utf8(terms[i])) throw std::invalid_argument("invalid vocabulary term");
        // Strict order also rules out duplicates; column_of's binary search depends on it.
        if (i > 0 && !(terms[i - 1] < terms[i])) throw std::invalid_argument("vocabulary not in ascending order");
        // A fitted idf is at least 1, because a term's document frequency cannot exceed the number
        // of documents. The bound also keeps weights positive, which accumulate relies on.
        if (!std::isfinite(idf[i]) || idf[i] < 1.0) throw std::invalid_argument("invalid idf value");
    }
    v._terms = std::move(terms);
    v._idf = std::move(idf);
    return v;
}

std::int64_t TfidfVectorizer::column_of(std::string_view term) const {
    const auto it = std::lower_bound(_terms.begin(), _terms.end(), term,
                                     [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    // lower_bound stops at the first term not less than the one sought, so an absent term lands on
    // a neighbour or the end; hence the equality test.
    return it != _terms.end() && *it == term ? it - _terms.begin() : -1;
}

SparseVector TfidfVectorizer::transform(std::string_view s) const {
    std::vector<std::uint32_t> cols;
    const std::vector<std::string> tokens = tokenize(s);
    const bool use_uni = _params.ngram_min <= 1;
    const bool use_bi = _params.ngram_max >= 2;
    std::string pair;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (use_uni) {
            if (const std::int64_t j = column_of(tokens[i]); j >= 0) cols.push_back(static_cast<std::uint32_t>(j));
        }
        if (use_bi && i + 1 < tokens.size()) {
            pair.assign(tokens[i]).append(" ").append(tokens[i + 1]);
            if (const std::int64_t j = column_of(pair); j >= 0) cols.push_back(static_cast<std::uint32_t>(j));
        }
    }
    // Sorting brings repeats of a column together, so the length of a run is the term's count: {7,
    // 2, 7} becomes {2, 7, 7}, giving column 2 once and column 7 twice. It also yields the
    // ascending columns a SparseVector promises.
    std::sort(cols.begin(), cols.end());
    SparseVector v;
    double sum_sq = 0;
    const TfWeights tf_weight(_params.sublinear_tf);
    for (std::size_t i = 0; i < cols.size();) {
        std::size_t e = i;
        while (e < cols.size() && cols[e] == cols[i]) ++e;
        const double w = tf_weight(e - i) * _idf[cols[i]];
        v.emplace_back(cols[i], w);
        sum_sq += w * w;
        i = e;
    }
    const double norm = std::sqrt(sum_sq);
    // With no known term the norm is 0, but `v` is then empty and nothing is divided.
    for (auto& [col, w] : v) w /= norm;
    return v;
}

namespace {

// Adds weight * value over the entries of the query's columns into acc[row], for rows below
// `row_limit`, column after column in the query's order. The first `n` places of `touched` receive
// each row reached, once; returns n. Every entry is positive, so a row's sum is zero exactly until
// its first entry.
std::size_t accumulate(const SparseMatrix& matrix, const SparseVector& query, std::uint32_t row_limit,
                       std::vector<double>& acc, std::vector<std::uint32_t>& touched) {
    // Only ever grows; the added places start at zero like those already there.
    if (acc.size() < row_limit) acc.resize(row_limit, 0.0);
    // The total number of entries in the query's columns, an upper limit on the rows reached. It
    // leaves room for the unconditional write to `t[n]` below, as n never exceeds the entries
    // already walked.
    std::size_t bound = 0;
    for (const auto& [col, w] : query)
        if (col < matrix.cols) bound += matrix.col_starts[col + 1] - matrix.col_starts[col];
    if (touched.size() < bound) touched.resize(bound);
    std::size_t n = 0;
    double* a = acc.data();
    std::uint32_t* t = touched.data();
    for (const auto& [col, w] : query) {
        if (col >= matrix.cols) continue;
        const std::uint32_t* rows = matrix.row_indices.data() + matrix.col_starts[col];
        const float* values = matrix.values.data() + matrix.col_starts[col];
        std::size_t len = matrix.col_starts[col + 1] - matrix.col_starts[col];
        // Checking the last row first saves the binary search when the whole column lies below the
        // limit.
        if (len != 0 && rows[len - 1] >= row_limit)  // rows ascend within a column
            len = static_cast<std::size_t>(std::lower_bound(rows, rows + len, row_limit) - rows);
        for (std::size_t k = 0; k < len; ++k) {
            const std::uint32_t r = rows[k];
            const double before = a[r];
            // Stores the row without a branch and advances n only on its first entry. For rows 4,
            // 9, 4 the third write goes to t[2] but n stays 2, so the repeat is not counted.
            t[n] = r;
            n += before == 0.0;
            a[r] = before + w * static_cast<double>(values[k]);
        }
    }
    return n;
}

// Per thread: one accumulator per row and the list of rows reached, kept between calls (and left
// all zero), so that a query costs the entries it walks rather than the size of the store.
struct ScoreScratch {
    std::vector<double> acc;
    std::vector<std::uint32_t> touched;
};
ScoreScratch& score_scratch() {
    thread_local ScoreScratch scratch;
    return scratch;
}

}  // namespace

std::vector<std::pair<std::uint32_t, double>> cosine_scores(const SparseMatrix& matrix, const SparseVector& query,
                                                            std::uint32_t row_limit) {
    // Keeps the accumulator no larger than the matrix needs when the caller passes a limit beyond
    // its rows.
    row_limit = std::min(row_limit, matrix.rows);
    ScoreScratch& s = score_scratch();
    const std::size_t n = accumulate(matrix, query, row_limit, s.acc, s.touched);
    std::vector<std::pair<std::uint32_t, double>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = s.touched[i];
        out.emplace_back(r, s.acc[r]);
        s.acc[r] = 0.0;
    }
    return out;
}

std::vector<std::pair<std::uint32_t, double>> top_scores(const SparseMatrix& matrix, const SparseVector& query,
                                                         std::uint32_t row_limit, std::size_t k, double min_score) {
    using Hit = std::pair<std::uint32_t, double>;
    row_limit = std::min(row_limit, matrix.rows);
    ScoreScratch& s = score_scratch();
    const std::size_t n = accumulate(matrix, query, row_limit, s.acc, s.touched);
    // A heap of the best k so far with the weakest on top: most rows lose against it at once.
    auto better = [](const Hit& a, const Hit& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
    std::vector<Hit> best;
    best.reserve(std::min(k, n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = s.touched[i];
        const double score = s.acc[r];
        // Cleared before the tests below, so that rejected rows are reset too.
        s.acc[r] = 0.0;
        // The test for k == 0 also keeps best.front() from being read on an empty heap.
        if (score < min_score || k == 0) continue;
        if (best.size() < k) {
            best.emplace_back(r, score);
            std::push_heap(best.begin(), best.end(), better);
        } else if (better({r, score}, best.front())) {
            // Moves the weakest hit to the back, where the new one overwrites it. With k = 2 and
            // rows 5, 1, 3 scoring 0.4, 0.9, 0.4, row 3 replaces row 5 because the lower row wins
            // a tie.
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = {r, score};
            std::push_heap(best.begin(), best.end(), better);
        }
    }
    // Under `better`, ascending order means best first, so no reversal is needed.
    std::sort_heap(best.begin(), best.end(), better);
    return best;
}

}  // namespace brightwick::rag
