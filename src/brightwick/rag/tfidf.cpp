#include "brightwick/rag/tfidf.h"

#include "brightwick/core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace brightwick::rag {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes
// ---------------------------------------------------------------------------------------------

struct AsciiTables {
    std::array<bool, 128> word{};
    std::array<char, 128> lower{};
    constexpr AsciiTables() {
        for (int c = 0; c < 128; ++c) {
            lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            word[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        }
    }
};
constexpr AsciiTables kAscii;

// Word characters: letters (Lu Ll Lt Lm Lo), numbers (Nd Nl No) and the underscore.
bool is_word(char32_t cp) noexcept {
    if (cp < 128) return kAscii.word[cp];
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

bool is_cased(char32_t cp) noexcept {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t cp) noexcept {
    switch (cp) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4: case 0x2018:
        case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
        case 0xFF0E: case 0xFF1A:
            return true;
        default: break;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// The character ending just before byte `end`, or U+FFFD when those bytes are not one whole
// well-formed character.
char32_t decode_before(std::string_view s, std::size_t end) noexcept {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t len = text::decode_char(s, start, &cp);
    return len != 0 && start + len == end ? cp : text::kReplacement;
}

// Capital sigma lower-cases to final sigma when a cased letter precedes it and none follows, case-
// ignorable characters (apostrophes, combining marks, ...) being looked through on both sides.
char32_t lower_sigma(std::string_view s, std::size_t begin, std::size_t end) noexcept {
    bool preceded = false;
    for (std::size_t j = begin; j > 0;) {
        const char32_t cp = decode_before(s, j);
        if (!is_case_ignorable(cp)) {
            preceded = is_cased(cp);
            break;
        }
        j -= cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    if (!preceded) return 0x3C3;
    for (std::size_t j = end; j < s.size();) {
        char32_t cp;
        const std::size_t len = text::decode_char(s, j, &cp);
        if (len == 0) return 0x3C2;  // an ill-formed byte is neither cased nor ignorable
        if (!is_case_ignorable(cp)) return is_cased(cp) ? 0x3C3 : 0x3C2;
        j += len;
    }
    return 0x3C2;
}

// Calls sink(std::string_view) with each lower-cased token of `s`. The text is lower-cased first
// and split into word runs afterwards, which matters where lower-casing yields a non-word
// character (U+0130 becomes "i" and a combining dot, which ends the run).
template <class Sink>
void scan_tokens(std::string_view s, std::string& buf, Sink&& sink) {
    buf.clear();
    std::size_t run = 0;  // code points in buf
    auto flush = [&] {
        if (run >= 2) sink(std::string_view(buf));
        buf.clear();
        run = 0;
    };
    auto push = [&](char32_t cp) {
        if (is_word(cp)) {
            text::append_utf8(buf, cp);
            ++run;
        } else {
            flush();
        }
    };
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (kAscii.word[b]) {
                buf.push_back(kAscii.lower[b]);
                ++run;
            } else if (run != 0) {
                flush();
            }
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = text::decode_char(s, i, &cp);
        if (len == 0) {
            flush();
            ++i;
            continue;
        }
        if (cp == 0x130) {
            push(U'i');
            push(0x307);
        } else if (cp == 0x3A3) {
            push(lower_sigma(s, i, i + len));
        } else {
            push(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
        i += len;
    }
    flush();
}

// ---------------------------------------------------------------------------------------------
// Fitting helpers
// ---------------------------------------------------------------------------------------------

std::uint64_t fnv1a(std::string_view s) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// Interns token strings: each distinct string gets the next id. Strings live in one arena; a slot
// holds the upper half of the string's hash beside its id, so most mismatches are settled without
// touching the arena.
class Interner {
public:
    Interner() { slots_.assign(1u << 10, kEmpty); }

    std::uint32_t intern(std::string_view s) {
        const std::uint64_t h = fnv1a(s);
        const std::uint64_t tag = h & 0xFFFFFFFF00000000ULL;
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        for (;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == kEmpty) break;
            if ((slot & 0xFFFFFFFF00000000ULL) == tag) {
                const auto id = static_cast<std::uint32_t>(slot);
                if (view(id) == s) return id;
            }
        }
        const auto id = static_cast<std::uint32_t>(offsets_.size());
        if (id == std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many distinct tokens");
        offsets_.push_back(arena_.size());
        lengths_.push_back(static_cast<std::uint32_t>(s.size()));
        arena_.append(s);
        slots_[i] = tag | id;
        if (offsets_.size() * 2 > slots_.size()) grow();
        return id;
    }

    std::size_t size() const noexcept { return offsets_.size(); }
    std::string_view view(std::uint32_t id) const noexcept {
        return std::string_view(arena_).substr(offsets_[id], lengths_[id]);
    }
    void release_table() { std::vector<std::uint64_t>().swap(slots_); }

private:
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

    void grow() {
        std::vector<std::uint64_t> slots(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::uint32_t id = 0; id < offsets_.size(); ++id) {
            const std::uint64_t h = fnv1a(view(id));
            std::size_t i = h & mask;
            while (slots[i] != kEmpty) i = (i + 1) & mask;
            slots[i] = (h & 0xFFFFFFFF00000000ULL) | id;
        }
        slots_.swap(slots);
    }

    std::string arena_;
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint64_t> slots_;
};

// Counts the distinct values of one sequence after another with a marker array instead of a hash
// table: `mark[v]` remembers the last round that saw v.
class DistinctCounter {
public:
    explicit DistinctCounter(std::size_t universe) : mark_(universe, 0), count_(universe, 0) {}
    void start() {
        if (++round_ == 0) {  // the round number wrapped: forget every old mark
            std::fill(mark_.begin(), mark_.end(), 0);
            round_ = 1;
        }
        seen_.clear();
    }
    void add(std::uint32_t v) {
        if (mark_[v] != round_) {
            mark_[v] = round_;
            count_[v] = 0;
            seen_.push_back(v);
        }
        ++count_[v];
    }
    const std::vector<std::uint32_t>& seen() const noexcept { return seen_; }
    std::uint32_t count(std::uint32_t v) const noexcept { return count_[v]; }

private:
    std::vector<std::uint32_t> mark_, count_, seen_;
    std::uint32_t round_ = 0;
};

// Finds the count a term needs to stay when only `limit` of the terms may stay: every term counted
// more than `threshold` stays, and `tied` of those counted exactly `threshold`.
class CountThreshold {
public:
    void add(std::uint64_t count) {
        ++total_;
        if (count < small_.size())
            ++small_[count];
        else
            large_.push_back(count);
    }
    // Returns {threshold, tied}; threshold 0 means every term stays.
    std::pair<std::uint64_t, std::uint64_t> find(std::uint64_t limit) {
        if (total_ <= limit) return {0, 0};
        std::sort(large_.begin(), large_.end(), std::greater<>());
        std::uint64_t above = 0;
        for (std::size_t i = 0; i < large_.size();) {
            std::size_t j = i;
            while (j < large_.size() && large_[j] == large_[i]) ++j;
            if (above + (j - i) >= limit) return {large_[i], limit - above};
            above += j - i;
            i = j;
        }
        for (std::size_t c = small_.size(); c-- > 1;) {
            if (above + small_[c] >= limit) return {c, limit - above};
            above += small_[c];
        }
        return {0, 0};  // unreachable: total_ > limit and every count is at least 1
    }

private:
    std::vector<std::uint64_t> small_ = std::vector<std::uint64_t>(1u << 16, 0);
    std::vector<std::uint64_t> large_;
    std::uint64_t total_ = 0;
};

double tf_weight(std::uint64_t count, bool sublinear) noexcept {
    return sublinear ? 1.0 + std::log(static_cast<double>(count)) : static_cast<double>(count);
}

void check_params(const TfidfParams& p) {
    if (p.ngram_min < 1 || p.ngram_max > 2 || p.ngram_min > p.ngram_max)
        throw std::invalid_argument("TF-IDF n-gram range must lie within 1..2");
    if (p.max_features == 0) throw std::invalid_argument("TF-IDF max_features must be positive");
}

}  // namespace

std::vector<std::string> tokenize(std::string_view s) {
    std::vector<std::string> out;
    std::string buf;
    scan_tokens(s, buf, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

std::vector<std::string> analyze(std::string_view s) {
    std::vector<std::string> out = tokenize(s);
    const std::size_t n = out.size();
    for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(out[i] + ' ' + out[i + 1]);
    return out;
}

TfidfVectorizer::TfidfVectorizer(TfidfParams params) : params_(params) { check_params(params_); }

TfidfVectorizer TfidfVectorizer::from_parts(TfidfParams params, std::vector<std::string> terms,
                                            std::vector<double> idf) {
    TfidfVectorizer v(params);
    if (terms.size() != idf.size()) throw std::invalid_argument("vocabulary and idf differ in length");
    if (terms.size() > params.max_features) throw std::invalid_argument("vocabulary larger than max_features");
    if (terms.size() > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("vocabulary too large");
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (terms[i].empty() || !text::is_valid_utf8(terms[i])) throw std::invalid_argument("invalid vocabulary term");
        if (i > 0 && !(terms[i - 1] < terms[i])) throw std::invalid_argument("vocabulary not in ascending order");
        if (!std::isfinite(idf[i]) || idf[i] < 1.0) throw std::invalid_argument("invalid idf value");
    }
    v.terms_ = std::move(terms);
    v.idf_ = std::move(idf);
    return v;
}

std::int64_t TfidfVectorizer::column_of(std::string_view term) const {
    const auto it = std::lower_bound(terms_.begin(), terms_.end(), term,
                                     [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return it != terms_.end() && *it == term ? it - terms_.begin() : -1;
}

SparseMatrix TfidfVectorizer::fit_transform(const std::vector<std::string>& docs) {
    if (docs.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many documents for one TF-IDF fit");
    const auto n_docs = static_cast<std::uint32_t>(docs.size());
    const bool use_uni = params_.ngram_min <= 1;
    const bool use_bi = params_.ngram_max >= 2;

    // 1. Tokens of every document as provisional ids, in one pass.
    Interner interner;
    std::vector<std::uint32_t> tokens;
    {
        std::size_t bytes = 0;
        for (const auto& d : docs) bytes += d.size();
        tokens.reserve(bytes / 6 + 16);
    }
    std::vector<std::uint64_t> doc_starts(std::size_t(n_docs) + 1, 0);
    {
        std::string buf;
        for (std::uint32_t d = 0; d < n_docs; ++d) {
            scan_tokens(docs[d], buf, [&](std::string_view t) { tokens.push_back(interner.intern(t)); });
            doc_starts[d + 1] = tokens.size();
        }
    }
    interner.release_table();

    // 2. Renumber the tokens by their sorted order. Term order then follows from the numbers alone:
    // the space joining a pair sorts below every word character, so "a b" sorts right after "a" and
    // before every token that sorts after "a" (also those that begin with "a"). Terms ordered as
    // (rank of first token, is a pair, rank of second token) are in code-point order.
    const auto n_uni = static_cast<std::uint32_t>(interner.size());
    std::vector<std::uint32_t> by_rank(n_uni);
    std::iota(by_rank.begin(), by_rank.end(), 0u);
    std::sort(by_rank.begin(), by_rank.end(),
              [&](std::uint32_t a, std::uint32_t b) { return interner.view(a) < interner.view(b); });
    std::vector<std::uint64_t> uni_count(n_uni, 0);
    {
        std::vector<std::uint32_t> rank(n_uni);
        for (std::uint32_t r = 0; r < n_uni; ++r) rank[by_rank[r]] = r;
        for (auto& t : tokens) {
            t = rank[t];
            ++uni_count[t];
        }
    }

    // 3. The pairs grouped by their first token: a counting sort that stores only second tokens.
    std::vector<std::uint64_t> pair_starts;
    std::vector<std::uint32_t> seconds;
    if (use_bi) {
        pair_starts.assign(std::size_t(n_uni) + 1, 0);
        for (std::uint32_t d = 0; d < n_docs; ++d)
            for (std::uint64_t i = doc_starts[d]; i + 1 < doc_starts[d + 1]; ++i) ++pair_starts[tokens[i] + 1];
        std::partial_sum(pair_starts.begin(), pair_starts.end(), pair_starts.begin());
        seconds.resize(pair_starts.back());
        std::vector<std::uint64_t> cursor(pair_starts.begin(), pair_starts.end() - 1);
        for (std::uint32_t d = 0; d < n_docs; ++d)
            for (std::uint64_t i = doc_starts[d]; i + 1 < doc_starts[d + 1]; ++i)
                seconds[cursor[tokens[i]]++] = tokens[i + 1];
    }
    DistinctCounter pair_counter(use_bi ? n_uni : 0);
    auto count_pairs_of = [&](std::uint32_t a) {
        pair_counter.start();
        for (std::uint64_t k = pair_starts[a]; k < pair_starts[a + 1]; ++k) pair_counter.add(seconds[k]);
    };

    // 4. The vocabulary limit: which count a term needs to stay.
    CountThreshold threshold_finder;
    for (std::uint32_t a = 0; a < n_uni; ++a) {
        if (use_uni) threshold_finder.add(uni_count[a]);
        if (use_bi) {
            count_pairs_of(a);
            for (std::uint32_t b : pair_counter.seen()) threshold_finder.add(pair_counter.count(b));
        }
    }
    auto [threshold, tied_left] = threshold_finder.find(params_.max_features);
    auto keep = [&, threshold = threshold, &tied_left = tied_left](std::uint64_t count) {
        if (count > threshold) return true;
        if (count == threshold && tied_left > 0) {
            --tied_left;
            return true;
        }
        return false;
    };

    // 5. The kept terms, walked in term order so that a term's column is its position.
    struct Kept {
        std::uint32_t first, second;  // second == kNoSecond for a single token
    };
    constexpr std::uint32_t kNoSecond = std::numeric_limits<std::uint32_t>::max();
    std::vector<Kept> kept;
    // Per token: its own column and the run of columns of the kept pairs it starts. A pair's
    // columns are consecutive for one first token, so a short sorted list of second tokens finds them.
    struct TokenColumns {
        std::int32_t own = -1;
        std::uint32_t pairs_begin = 0, pairs_count = 0, first_pair_col = 0;
    };
    std::vector<TokenColumns> token_cols(n_uni);
    std::vector<std::uint32_t> pair_seconds;
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t a = 0; a < n_uni; ++a) {
        if (use_uni && keep(uni_count[a])) {
            token_cols[a].own = static_cast<std::int32_t>(kept.size());
            kept.push_back({a, kNoSecond});
        }
        if (!use_bi) continue;
        count_pairs_of(a);
        candidates.clear();
        for (std::uint32_t b : pair_counter.seen())
            if (pair_counter.count(b) >= threshold) candidates.push_back(b);
        std::sort(candidates.begin(), candidates.end());
        token_cols[a].pairs_begin = static_cast<std::uint32_t>(pair_seconds.size());
        token_cols[a].first_pair_col = static_cast<std::uint32_t>(kept.size());
        for (std::uint32_t b : candidates) {
            if (keep(pair_counter.count(b))) {
                kept.push_back({a, b});
                pair_seconds.push_back(b);
            }
        }
        token_cols[a].pairs_count = static_cast<std::uint32_t>(pair_seconds.size()) - token_cols[a].pairs_begin;
    }
    std::vector<std::uint32_t>().swap(seconds);
    std::vector<std::uint64_t>().swap(pair_starts);
    pair_counter = DistinctCounter(0);

    const auto n_cols = static_cast<std::uint32_t>(kept.size());
    std::vector<std::string> terms;
    terms.reserve(n_cols);
    for (std::uint32_t j = 0; j < n_cols; ++j) {
        const Kept& k = kept[j];
        std::string term(interner.view(by_rank[k.first]));
        if (k.second != kNoSecond) {
            term.push_back(' ');
            term.append(interner.view(by_rank[k.second]));
        }
        terms.push_back(std::move(term));
    }
    std::vector<Kept>().swap(kept);

    // 6. Each document's distinct terms and counts, in row form, in one pass over the tokens;
    // counts are held as floats (exact up to 2^24 occurrences of a term in one document) and
    // become the weights in place.
    DistinctCounter doc_terms(n_cols);
    std::vector<std::uint64_t> row_starts(std::size_t(n_docs) + 1, 0);
    std::vector<std::uint32_t> row_cols;
    std::vector<float> row_values;
    row_cols.reserve(tokens.size());
    row_values.reserve(tokens.size());
    SparseMatrix m;
    m.rows = n_docs;
    m.cols = n_cols;
    m.col_starts.assign(std::size_t(n_cols) + 1, 0);
    for (std::uint32_t d = 0; d < n_docs; ++d) {
        doc_terms.start();
        const std::uint64_t s = doc_starts[d], e = doc_starts[d + 1];
        for (std::uint64_t i = s; i < e; ++i) {
            const std::uint32_t t = tokens[i];
            const TokenColumns& tc = token_cols[t];
            if (tc.own >= 0) doc_terms.add(static_cast<std::uint32_t>(tc.own));
            if (tc.pairs_count != 0 && i + 1 < e) {
                const std::uint32_t* first = pair_seconds.data() + tc.pairs_begin;
                const std::uint32_t* last = first + tc.pairs_count;
                const std::uint32_t* at = std::lower_bound(first, last, tokens[i + 1]);
                if (at != last && *at == tokens[i + 1])
                    doc_terms.add(tc.first_pair_col + static_cast<std::uint32_t>(at - first));
            }
        }
        for (std::uint32_t j : doc_terms.seen()) {
            row_cols.push_back(j);
            row_values.push_back(static_cast<float>(doc_terms.count(j)));
            ++m.col_starts[j + 1];
        }
        row_starts[d + 1] = row_cols.size();
    }
    std::vector<std::uint32_t>().swap(tokens);
    std::vector<std::uint64_t>().swap(doc_starts);

    // 7. Weights: the column counts so far are the document frequencies.
    std::vector<double> idf(n_cols);
    for (std::uint32_t j = 0; j < n_cols; ++j)
        idf[j] = std::log((1.0 + n_docs) / (1.0 + static_cast<double>(m.col_starts[j + 1]))) + 1.0;
    std::vector<double> weights;
    for (std::uint32_t d = 0; d < n_docs; ++d) {
        const std::uint64_t s = row_starts[d], e = row_starts[d + 1];
        weights.resize(e - s);
        double sum_sq = 0;
        for (std::uint64_t k = s; k < e; ++k) {
            const double w = tf_weight(static_cast<std::uint64_t>(row_values[k]), params_.sublinear_tf) * idf[row_cols[k]];
            weights[k - s] = w;
            sum_sq += w * w;
        }
        const double norm = std::sqrt(sum_sq);
        for (std::uint64_t k = s; k < e; ++k) row_values[k] = static_cast<float>(weights[k - s] / norm);
    }

    // 8. Rows to columns.
    std::partial_sum(m.col_starts.begin(), m.col_starts.end(), m.col_starts.begin());
    m.row_indices.resize(m.col_starts.back());
    m.values.resize(m.col_starts.back());
    std::vector<std::uint64_t> cursor(m.col_starts.begin(), m.col_starts.end() - 1);
    for (std::uint32_t d = 0; d < n_docs; ++d) {
        for (std::uint64_t k = row_starts[d]; k < row_starts[d + 1]; ++k) {
            const std::uint64_t at = cursor[row_cols[k]]++;
            m.row_indices[at] = d;
            m.values[at] = row_values[k];
        }
    }

    terms_ = std::move(terms);
    idf_ = std::move(idf);
    return m;
}

SparseVector TfidfVectorizer::transform(std::string_view s) const {
    std::vector<std::uint32_t> cols;
    const std::vector<std::string> tokens = tokenize(s);
    const bool use_uni = params_.ngram_min <= 1;
    const bool use_bi = params_.ngram_max >= 2;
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
    std::sort(cols.begin(), cols.end());
    SparseVector v;
    double sum_sq = 0;
    for (std::size_t i = 0; i < cols.size();) {
        std::size_t e = i;
        while (e < cols.size() && cols[e] == cols[i]) ++e;
        const double w = tf_weight(e - i, params_.sublinear_tf) * idf_[cols[i]];
        v.emplace_back(cols[i], w);
        sum_sq += w * w;
        i = e;
    }
    const double norm = std::sqrt(sum_sq);
    for (auto& [col, w] : v) w /= norm;
    return v;
}

std::vector<std::pair<std::uint32_t, double>> cosine_scores(const SparseMatrix& matrix, const SparseVector& query,
                                                            std::uint32_t row_limit) {
    row_limit = std::min(row_limit, matrix.rows);
    // One accumulator per row, kept between calls of this thread and cleared through the list of
    // touched rows, so a query costs the postings it walks rather than the size of the store.
    thread_local std::vector<double> acc;
    if (acc.size() < row_limit) acc.resize(row_limit, 0.0);
    std::vector<std::uint32_t> touched;
    for (const auto& [col, w] : query) {
        if (col >= matrix.cols) continue;
        const std::uint64_t end = matrix.col_starts[col + 1];
        for (std::uint64_t k = matrix.col_starts[col]; k < end; ++k) {
            const std::uint32_t r = matrix.row_indices[k];
            if (r >= row_limit) break;  // rows ascend within a column
            if (acc[r] == 0.0) touched.push_back(r);
            acc[r] += w * static_cast<double>(matrix.values[k]);
        }
    }
    std::vector<std::pair<std::uint32_t, double>> out;
    out.reserve(touched.size());
    for (std::uint32_t r : touched) {
        out.emplace_back(r, acc[r]);
        acc[r] = 0.0;
    }
    return out;
}

}  // namespace brightwick::rag
