// Fitting the TF-IDF model: tokens interned, counted and renumbered, the vocabulary cut to
// max_features, and the document-term matrix weighed, one step after another.
#include "brightwick/rag/tfidf.h"
#include "brightwick/rag/tfidf_tokens.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>

namespace brightwick::rag {
namespace {

using namespace tfidf_detail;

// ---------------------------------------------------------------------------------------------
// Fitting helpers
// ---------------------------------------------------------------------------------------------

constexpr std::uint64_t mix64(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Up to 8 bytes at `p` as a little-endian word, zero-padded.
std::uint64_t load_word(const char* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    if (n >= 8) {
        std::memcpy(&w, p, 8);
    } else {
        for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    return w;
}

// Hash of a token from its first word (as TokenBuffer::head gives it) and the bytes after it.
std::uint64_t token_hash(std::string_view s, std::uint64_t head) noexcept {
    std::uint64_t h = mix64(head ^ (s.size() * 0x9E3779B97F4A7C15ULL));
    for (std::size_t i = 8; i < s.size(); i += 8) h = mix64(h ^ load_word(s.data() + i, std::min<std::size_t>(8, s.size() - i)));
    return h;
}

constexpr std::uint64_t byte_swap(std::uint64_t w) noexcept {
    w = ((w & 0x00FF00FF00FF00FFULL) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFULL);
    w = ((w & 0x0000FFFF0000FFFFULL) << 16) | ((w >> 16) & 0x0000FFFF0000FFFFULL);
    return (w << 32) | (w >> 32);
}

// Interns token strings: each distinct string gets the next id. Strings live in one arena. A slot
// of the table holds a string's first 8 bytes and a check word (hash bits and length) beside its id,
// so a token of up to 8 bytes (most of them) is found without touching the arena.
class Interner {
public:
    Interner() { _slots.assign(1u << 12, Slot{}); }

    std::uint32_t intern(std::string_view s, std::uint64_t head) {
        const std::uint64_t h = token_hash(s, head);
        const std::uint32_t check = check_word(h, s.size());
        const std::size_t mask = _slots.size() - 1;
        std::size_t i = h & mask;
        for (;; i = (i + 1) & mask) {
            const Slot& slot = _slots[i];
            if (slot.id == kEmpty) break;
            if (slot.check == check && slot.head == head && (s.size() <= 8 || view(slot.id).substr(8) == s.substr(8)))
                return slot.id;
        }
        const auto id = static_cast<std::uint32_t>(_offsets.size());
        if (id == kEmpty - 1) throw std::length_error("too many distinct tokens");
        _offsets.push_back(_arena.size());
        _lengths.push_back(static_cast<std::uint32_t>(s.size()));
        _arena.insert(_arena.end(), s.begin(), s.end());
        _slots[i] = Slot{head, id, check};
        if (_offsets.size() * 2 > _slots.size()) grow();
        return id;
    }

    std::size_t size() const noexcept { return _offsets.size(); }
    std::string_view view(std::uint32_t id) const noexcept { return {_arena.data() + _offsets[id], _lengths[id]}; }
    void release_table() { LargeArray<Slot>().swap(_slots); }

    // The ids in code-point order of their strings.
    LargeArray<std::uint32_t> sorted_ids() const {
        struct Key {
            std::uint64_t prefix;  // the first 8 bytes, big-endian: integer order is byte order
            std::uint32_t id;
        };
        LargeArray<Key> keys(size()), spare(size());
        for (std::uint32_t id = 0; id < keys.size(); ++id) {
            const std::string_view s = view(id);
            keys[id] = {byte_swap(load_word(s.data(), std::min<std::size_t>(8, s.size()))), id};
        }
        // By prefix: a radix sort, one byte at a time from the last, skipping bytes that all share.
        for (int shift = 0; shift < 64; shift += 8) {
            std::array<std::size_t, 257> at{};
            for (const Key& k : keys) ++at[((k.prefix >> shift) & 0xFF) + 1];
            if (std::find(at.begin() + 1, at.end(), keys.size()) != at.end()) continue;
            std::partial_sum(at.begin(), at.end(), at.begin());
            for (const Key& k : keys) spare[at[(k.prefix >> shift) & 0xFF]++] = k;
            keys.swap(spare);
        }
        // Tokens hold no NUL byte, so equal prefixes mean that both strings are at least 8 bytes
        // long; their order comes from the rest.
        for (std::size_t i = 0; i < keys.size();) {
            std::size_t e = i + 1;
            while (e < keys.size() && keys[e].prefix == keys[i].prefix) ++e;
            if (e - i > 1)
                std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(e),
                          [this](const Key& a, const Key& b) { return view(a.id).substr(8) < view(b.id).substr(8); });
            i = e;
        }
        LargeArray<std::uint32_t> ids(keys.size());
        for (std::size_t r = 0; r < keys.size(); ++r) ids[r] = keys[r].id;
        return ids;
    }

private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint64_t head = 0;
        std::uint32_t id = kEmpty;
        std::uint32_t check = 0;
    };

    static std::uint32_t check_word(std::uint64_t h, std::size_t len) noexcept {
        return (static_cast<std::uint32_t>(h >> 32) & 0xFFFFFF00u) | static_cast<std::uint32_t>(std::min<std::size_t>(len, 255));
    }

    void grow() {
        LargeArray<Slot> slots(_slots.size() * 2, Slot{});
        const std::size_t mask = slots.size() - 1;
        for (const Slot& old : _slots) {
            if (old.id == kEmpty) continue;
            std::size_t i = token_hash(view(old.id), old.head) & mask;
            while (slots[i].id != kEmpty) i = (i + 1) & mask;
            slots[i] = old;
        }
        _slots.swap(slots);
    }

    LargeArray<char> _arena;
    LargeArray<std::uint64_t> _offsets;
    LargeArray<std::uint32_t> _lengths;
    LargeArray<Slot> _slots;
};

// Counts the distinct values of one sequence after another with an array indexed by value instead
// of a hash table: the slot of v holds the last round that saw v and its count in that round.
class DistinctCounter {
public:
    explicit DistinctCounter(std::size_t universe) : _slots(universe), _seen(universe) {}
    void start() noexcept {
        if (++_round == 0) {  // the round number wrapped: forget every old mark
            std::fill(_slots.begin(), _slots.end(), Slot{});
            _round = 1;
        }
        _n_seen = 0;
    }
    void add(std::uint32_t v) noexcept {
        Slot& slot = _slots[v];
        if (slot.round != _round) {
            slot = {_round, 0};
            _seen[_n_seen++] = v;
        }
        ++slot.count;
    }
    // The distinct values of this round, in the order they first came.
    std::span<const std::uint32_t> seen() const noexcept { return {_seen.data(), _n_seen}; }
    std::uint32_t count(std::uint32_t v) const noexcept { return _slots[v].count; }

private:
    struct Slot {
        std::uint32_t round = 0, count = 0;
    };
    LargeArray<Slot> _slots;
    LargeArray<std::uint32_t> _seen;
    std::size_t _n_seen = 0;
    std::uint32_t _round = 0;
};

// Finds the count a term needs to stay when only `limit` of the terms may stay: every term counted
// more than `threshold` stays, and `tied` of those counted exactly `threshold`.
class CountThreshold {
public:
    void add(std::uint64_t count) {
        ++_total;
        if (count < _small.size())
            ++_small[count];
        else
            _large.push_back(count);
    }
    std::uint64_t terms() const noexcept { return _total; }
    // Returns {threshold, tied}; threshold 0 means every term stays.
    std::pair<std::uint64_t, std::uint64_t> find(std::uint64_t limit) {
        if (_total <= limit) return {0, 0};
        std::sort(_large.begin(), _large.end(), std::greater<>());
        std::uint64_t above = 0;
        for (std::size_t i = 0; i < _large.size();) {
            std::size_t j = i;
            while (j < _large.size() && _large[j] == _large[i]) ++j;
            if (above + (j - i) >= limit) return {_large[i], limit - above};
            above += j - i;
            i = j;
        }
        for (std::size_t c = _small.size(); c-- > 1;) {
            if (above + _small[c] >= limit) return {c, limit - above};
            above += _small[c];
        }
        return {0, 0};  // unreachable: _total > limit and every count is at least 1
    }

private:
    std::vector<std::uint64_t> _small = std::vector<std::uint64_t>(1u << 12, 0);
    std::vector<std::uint64_t> _large;
    std::uint64_t _total = 0;
};

// The columns of the kept pairs, by (first token, second token): an open-addressing table sized
// once for at most `capacity` pairs.
class PairColumns {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    explicit PairColumns(std::size_t capacity) {
        std::size_t n = 16;
        while (n < capacity * 2) n *= 2;
        _keys.assign(n, kNoKey);
        _cols.assign(n, kNone);
    }
    void insert(std::uint32_t a, std::uint32_t b, std::uint32_t col) {
        const std::uint64_t key = (std::uint64_t{a} << 32) | b;
        const std::size_t mask = _keys.size() - 1;
        std::size_t i = mix64(key) & mask;
        while (_keys[i] != kNoKey) i = (i + 1) & mask;
        _keys[i] = key;
        _cols[i] = col;
    }
    std::uint32_t find(std::uint32_t a, std::uint32_t b) const noexcept {
        const std::uint64_t key = (std::uint64_t{a} << 32) | b;
        const std::size_t mask = _keys.size() - 1;
        for (std::size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
            if (_keys[i] == key) return _cols[i];
            if (_keys[i] == kNoKey) return kNone;
        }
    }

private:
    // Token numbers stay below 2^32 - 1, so no pair has this key.
    static constexpr std::uint64_t kNoKey = std::numeric_limits<std::uint64_t>::max();
    LargeArray<std::uint64_t> _keys;
    LargeArray<std::uint32_t> _cols;
};


// One fit, step by step; each step frees what the later ones no longer need, so the fit's peak
// memory is that of its largest step.
struct Fit {
    struct PairCount {
        std::uint32_t second, count;
    };
    struct Kept {
        std::uint32_t first, second;  // second == kNoSecond for a single token
    };
    static constexpr std::uint32_t kNoSecond = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kNoColumn = 0x3FFFFFFF, kStartsPair = 0x80000000, kEndsPair = 0x40000000;

    explicit Fit(const TfidfParams& params)
        : params(params), use_uni(params.ngram_min <= 1), use_bi(params.ngram_max >= 2) {}

    // 1. Tokens of every document as provisional ids, in one pass.
    void read_tokens(const DocumentReader& read_next) {
        TokenBuffer buf;
        std::string_view doc;
        while (read_next(doc)) {
            if (doc_starts.size() == std::numeric_limits<std::uint32_t>::max())
                throw std::length_error("too many documents for one TF-IDF fit");
            scan_tokens(doc, buf, [&](std::string_view t, std::uint64_t head) { tokens.push_back(interner.intern(t, head)); });
            doc_starts.push_back(tokens.size());
        }
        interner.release_table();
        n_docs = static_cast<std::uint32_t>(doc_starts.size() - 1);
    }

    // 2. Renumber the tokens by their sorted order. Term order then follows from the numbers alone:
    // the space joining a pair sorts below every word character, so "a b" sorts right after "a" and
    // before every token that sorts after "a" (also those that begin with "a"). Terms ordered as
    // (rank of first token, is a pair, rank of second token) are in code-point order. The same pass
    // counts the tokens and the pairs each token starts.
    void renumber_by_sorted_order() {
        n_uni = static_cast<std::uint32_t>(interner.size());
        by_rank = interner.sorted_ids();
        uni_count.assign(n_uni, 0);
        pair_starts.assign(use_bi ? std::size_t(n_uni) + 1 : 0, 0);
        LargeArray<std::uint32_t> rank(n_uni);
        for (std::uint32_t r = 0; r < n_uni; ++r) rank[by_rank[r]] = r;
        for (std::uint32_t d = 0; d < n_docs; ++d) {
            const std::uint64_t s = doc_starts[d], e = doc_starts[d + 1];
            if (s == e) continue;
            for (std::uint64_t i = s; i < e; ++i) {
                const std::uint32_t t = rank[tokens[i]];
                tokens[i] = t;
                ++uni_count[t];
                if (use_bi) ++pair_starts[t + 1];
            }
            if (use_bi) --pair_starts[tokens[e - 1] + 1];  // the last token starts no pair
        }
    }

    // 3. The pairs grouped by their first token: a counting sort that stores only second tokens.
    void group_pairs_by_first_token() {
        if (!use_bi) return;
        std::partial_sum(pair_starts.begin(), pair_starts.end(), pair_starts.begin());
        seconds.resize(pair_starts.back());
        LargeArray<std::uint64_t> cursor(pair_starts.begin(), pair_starts.end() - 1);
        for (std::uint32_t d = 0; d < n_docs; ++d)
            for (std::uint64_t i = doc_starts[d]; i + 1 < doc_starts[d + 1]; ++i)
                seconds[cursor[tokens[i]]++] = tokens[i + 1];
    }

    // 4. The distinct pairs with their counts, still grouped by first token (in each group in the
    // order they first occur), and the vocabulary limit: which count a term needs to stay.
    void count_distinct_pairs() {
        group_starts.assign(use_bi ? std::size_t(n_uni) + 1 : 0, 0);
        if (use_bi) {
            DistinctCounter pair_counter(n_uni);
            pairs.reserve(seconds.size());
            for (std::uint32_t a = 0; a < n_uni; ++a) {
                const std::uint64_t s = pair_starts[a], e = pair_starts[a + 1];
                if (e - s == 1) {  // most tokens start one pair or none
                    pairs.push_back({seconds[s], 1});
                } else if (e > s) {
                    pair_counter.start();
                    for (std::uint64_t k = s; k < e; ++k) pair_counter.add(seconds[k]);
                    for (std::uint32_t b : pair_counter.seen()) pairs.push_back({b, pair_counter.count(b)});
                }
                group_starts[a + 1] = pairs.size();
            }
            LargeArray<std::uint32_t>().swap(seconds);
            LargeArray<std::uint64_t>().swap(pair_starts);
        }
        CountThreshold threshold_finder;
        for (std::uint32_t a = 0; a < n_uni; ++a) {
            if (use_uni) threshold_finder.add(uni_count[a]);
            if (use_bi)
                for (std::uint64_t k = group_starts[a]; k < group_starts[a + 1]; ++k) threshold_finder.add(pairs[k].count);
        }
        n_terms = threshold_finder.terms();
        std::tie(threshold, tied_left) = threshold_finder.find(params.max_features);
    }

    // Whether a term counted `count` times stays; the ties at the threshold stay first come,
    // first served.
    bool keep(std::uint64_t count) {
        if (count > threshold) return true;
        if (count == threshold && tied_left > 0) {
            --tied_left;
            return true;
        }
        return false;
    }

    // 5. The kept terms, walked in term order so that a term's column is its position. Per token:
    // its own column, and whether it starts or ends a kept pair (the top two bits); the kept pairs'
    // columns are looked up by both tokens, only for two tokens that might form one.
    void keep_terms() {
        LargeArray<Kept> kept;
        kept.reserve(std::min<std::uint64_t>(n_terms, params.max_features));
        token_cols.assign(n_uni, kNoColumn);
        pair_cols.emplace(use_bi ? std::min<std::uint64_t>(pairs.size(), params.max_features) : 0);
        std::vector<PairCount> candidates;
        for (std::uint32_t a = 0; a < n_uni; ++a) {
            if (use_uni && keep(uni_count[a])) {
                token_cols[a] = (token_cols[a] & ~kNoColumn) | static_cast<std::uint32_t>(kept.size());  // flags stay
                kept.push_back({a, kNoSecond});
                kept_occurrences += uni_count[a];
            }
            if (!use_bi) continue;
            candidates.clear();
            for (std::uint64_t k = group_starts[a]; k < group_starts[a + 1]; ++k)
                if (pairs[k].count >= threshold) candidates.push_back(pairs[k]);
            std::sort(candidates.begin(), candidates.end(),
                      [](const PairCount& x, const PairCount& y) { return x.second < y.second; });
            for (const PairCount& c : candidates) {
                if (keep(c.count)) {
                    pair_cols->insert(a, c.second, static_cast<std::uint32_t>(kept.size()));
                    token_cols[a] |= kStartsPair;
                    token_cols[c.second] |= kEndsPair;
                    kept.push_back({a, c.second});
                    kept_occurrences += c.count;
                }
            }
        }
        if (kept.size() >= kNoColumn) throw std::length_error("TF-IDF vocabulary too large");
        LargeArray<PairCount>().swap(pairs);
        LargeArray<std::uint64_t>().swap(group_starts);

        n_cols = static_cast<std::uint32_t>(kept.size());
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
    }

    // 6. Each document's distinct terms and counts, in row form, in one pass over the tokens, in
    // the order they first occur. The matrix's column counts so far are the document frequencies.
    SparseMatrix count_document_terms() {
        DistinctCounter doc_terms(n_cols);
        row_starts.assign(std::size_t(n_docs) + 1, 0);
        row_cols.reserve(kept_occurrences);
        row_counts.reserve(kept_occurrences);
        SparseMatrix m;
        m.rows = n_docs;
        m.cols = n_cols;
        m.col_starts.assign(std::size_t(n_cols) + 1, 0);
        for (std::uint32_t d = 0; d < n_docs; ++d) {
            doc_terms.start();
            const std::uint64_t s = doc_starts[d], e = doc_starts[d + 1];
            for (std::uint64_t i = s; i < e; ++i) {
                const std::uint32_t t = tokens[i];
                const std::uint32_t tc = token_cols[t];
                if ((tc & kNoColumn) != kNoColumn) doc_terms.add(tc & kNoColumn);
                if ((tc & kStartsPair) != 0 && i + 1 < e && (token_cols[tokens[i + 1]] & kEndsPair) != 0) {
                    if (const std::uint32_t j = pair_cols->find(t, tokens[i + 1]); j != PairColumns::kNone) doc_terms.add(j);
                }
            }
            for (std::uint32_t j : doc_terms.seen()) {
                row_cols.push_back(j);
                row_counts.push_back(doc_terms.count(j));
                ++m.col_starts[j + 1];
            }
            row_starts[d + 1] = row_cols.size();
        }
        LargeArray<std::uint32_t>().swap(tokens);
        LargeArray<std::uint64_t>().swap(doc_starts);
        return m;
    }

    // 7. Weights (the column counts so far are the document frequencies), each row scaled to unit
    // length and its entries placed in their columns.
    void weigh_rows(SparseMatrix& m) {
        idf.resize(n_cols);
        for (std::uint32_t j = 0; j < n_cols; ++j)
            idf[j] = std::log((1.0 + n_docs) / (1.0 + static_cast<double>(m.col_starts[j + 1]))) + 1.0;
        std::partial_sum(m.col_starts.begin(), m.col_starts.end(), m.col_starts.begin());
        m.row_indices.resize(m.col_starts.back());
        m.values.resize(m.col_starts.back());
        LargeArray<std::uint64_t> cursor(m.col_starts.begin(), m.col_starts.end() - 1);
        const TfWeights tf_weight(params.sublinear_tf);
        std::vector<double> weights;
        for (std::uint32_t d = 0; d < n_docs; ++d) {
            const std::uint64_t s = row_starts[d], e = row_starts[d + 1];
            weights.resize(e - s);
            double sum_sq = 0;
            for (std::uint64_t k = s; k < e; ++k) {
                const double w = tf_weight(row_counts[k]) * idf[row_cols[k]];
                weights[k - s] = w;
                sum_sq += w * w;
            }
            const double norm = std::sqrt(sum_sq);
            for (std::uint64_t k = s; k < e; ++k) {
                const std::uint64_t at = cursor[row_cols[k]]++;
                m.row_indices[at] = d;
                m.values[at] = static_cast<float>(weights[k - s] / norm);
            }
        }
    }

    const TfidfParams& params;
    const bool use_uni, use_bi;

    Interner interner;
    LargeArray<std::uint32_t> tokens;  // provisional ids, then ranks
    LargeArray<std::uint64_t> doc_starts{0};
    std::uint32_t n_docs = 0;
    std::uint32_t n_uni = 0;
    LargeArray<std::uint32_t> by_rank;
    LargeArray<std::uint64_t> uni_count;
    LargeArray<std::uint64_t> pair_starts;
    LargeArray<std::uint32_t> seconds;
    LargeArray<PairCount> pairs;
    LargeArray<std::uint64_t> group_starts;
    std::uint64_t n_terms = 0;
    std::uint64_t threshold = 0, tied_left = 0;
    LargeArray<std::uint32_t> token_cols;
    std::optional<PairColumns> pair_cols;
    std::uint64_t kept_occurrences = 0;  // bounds the entries of the matrix
    std::uint32_t n_cols = 0;
    LargeArray<std::uint64_t> row_starts;
    LargeArray<std::uint32_t> row_cols, row_counts;
    std::vector<std::string> terms;
    std::vector<double> idf;
};

}  // namespace

SparseMatrix TfidfVectorizer::fit_transform(const std::vector<std::string>& docs) {
    if (docs.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many documents for one TF-IDF fit");
    std::size_t next = 0;
    return fit_transform_from([&](std::string_view& doc) {
        if (next == docs.size()) return false;
        doc = docs[next++];
        return true;
    });
}

SparseMatrix TfidfVectorizer::fit_transform_from(const DocumentReader& read_next) {
    Fit fit(_params);
    fit.read_tokens(read_next);
    fit.renumber_by_sorted_order();
    fit.group_pairs_by_first_token();
    fit.count_distinct_pairs();
    fit.keep_terms();
    SparseMatrix m = fit.count_document_terms();
    fit.weigh_rows(m);
    _terms = std::move(fit.terms);
    _idf = std::move(fit.idf);
    return m;
}

}  // namespace brightwick::rag
