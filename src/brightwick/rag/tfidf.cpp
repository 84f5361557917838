#include "brightwick/rag/tfidf.h"

#include "brightwick/core/text.h"

#include <utf8proc.h>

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brightwick::rag {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes
// ---------------------------------------------------------------------------------------------

struct AsciiTables {
    std::array<bool, 128> word{};
    // Per byte: its lower-case form when it is an ASCII word character, else 0.
    std::array<char, 256> word_lower{};
    constexpr AsciiTables() {
        for (int c = 0; c < 128; ++c) {
            word[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            if (word[c]) word_lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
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

// The lower-cased token being read. The bytes live in a vector kept at least 8 bytes longer than
// the token, so that its first 8 bytes can always be read as one word.
class TokenBuffer {
public:
    void clear() noexcept { _size = 0; }
    std::string_view view() const noexcept { return {_bytes.data(), _size}; }

    // Room for up to `n` more bytes, which go at the returned end and count once commit()ed.
    char* room(std::size_t n) {
        if (_size + n + 8 > _bytes.size()) _bytes.resize(std::max(_bytes.size() * 2, _size + n + 8));
        return _bytes.data() + _size;
    }
    void commit(std::size_t n) noexcept { _size += n; }
    char* extend(std::size_t n) {
        char* at = room(n);
        commit(n);
        return at;
    }
    void append_utf8(char32_t cp) {
        std::string utf8;  // at most 4 bytes: no allocation
        text::append_utf8(utf8, cp);
        std::memcpy(extend(utf8.size()), utf8.data(), utf8.size());
    }
    // The first 8 bytes as a little-endian word, zero beyond the end of the token.
    std::uint64_t head() const noexcept {
        static_assert(std::endian::native == std::endian::little, "the mask keeps the first bytes of a little-endian word");
        std::uint64_t w;
        std::memcpy(&w, _bytes.data(), 8);
        return _size >= 8 ? w : w & ((std::uint64_t{1} << (8 * _size)) - 1);
    }

private:
    std::vector<char> _bytes = std::vector<char>(64);
    std::size_t _size = 0;
};

#if defined(__SSE2__)
// 16 bytes classified at once: bit k of `word` is set when byte k is an ASCII word character, bit k
// of `high` when it is not ASCII; `lower` holds the bytes with ASCII capitals lower-cased.
struct Block16 {
    unsigned word, high;
    __m128i lower;
};

inline Block16 classify16(const unsigned char* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed comparisons: bytes from 0x80 up count as negative, so they fall in no range.
    auto in_range = [v](char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const __m128i upper = in_range('A', 'Z');
    const __m128i word = _mm_or_si128(_mm_or_si128(upper, in_range('a', 'z')),
                                      _mm_or_si128(in_range('0', '9'), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
    return {static_cast<unsigned>(_mm_movemask_epi8(word)), static_cast<unsigned>(_mm_movemask_epi8(v)),
            _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)))};
}
#endif

// Calls sink(token, head) with each lower-cased token of `s` (head: TokenBuffer::head()). The text
// is lower-cased first and split into word runs afterwards, which matters where lower-casing yields
// a non-word character (U+0130 becomes "i" and a combining dot, which ends the run).
template <class Sink>
void scan_tokens(std::string_view s, TokenBuffer& buf, Sink&& sink) {
    buf.clear();
    std::size_t run = 0;  // code points in buf
    auto flush = [&] {
        if (run >= 2) sink(buf.view(), buf.head());
        buf.clear();
        run = 0;
    };
    auto push = [&](char32_t cp) {
        if (is_word(cp)) {
            buf.append_utf8(cp);
            ++run;
        } else {
            flush();
        }
    };
    const std::size_t n = s.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < n;) {
#if defined(__SSE2__)
        // ASCII text 16 bytes at a time: a run of word characters, or of other ASCII characters.
        if (n - i >= 16) {
            const Block16 block = classify16(bytes + i);
            if ((block.word & 1) != 0) {
                const auto len = static_cast<unsigned>(__builtin_ctz(~block.word));  // at most 16
                _mm_storeu_si128(reinterpret_cast<__m128i*>(buf.room(16)), block.lower);
                buf.commit(len);
                run += len;
                i += len;
                if (len < 16 && ((block.high >> len) & 1) == 0) {
                    // The run ends at an ASCII character that is no word character: the token is
                    // complete, and the block shows how many more such characters follow.
                    flush();
                    const unsigned rest = (block.word | block.high) >> len;  // bit 0 is clear
                    i += rest != 0 ? static_cast<unsigned>(__builtin_ctz(rest)) : 16 - len;
                }
                continue;
            }
            if ((block.high & 1) == 0) {
                if (run != 0) flush();
                const unsigned stop = block.word | block.high;
                i += stop != 0 ? static_cast<unsigned>(__builtin_ctz(stop)) : 16;
                continue;
            }
        }
#endif
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            if (kAscii.word_lower[b] == 0) {
                if (run != 0) flush();
                ++i;
                continue;
            }
            // A run of ASCII word characters goes in at once, up to the first byte that is not one.
            std::size_t end = i + 1;
            while (end < n && kAscii.word_lower[bytes[end]] != 0) ++end;
            char* out = buf.extend(end - i);
            run += end - i;
            for (; i < end; ++i) *out++ = kAscii.word_lower[bytes[i]];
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

// tf weights of small counts, worked out once per fit; larger counts are computed as they come.
class TfWeights {
public:
    explicit TfWeights(bool sublinear) : _sublinear(sublinear) {
        for (std::uint64_t c = 0; c < _table.size(); ++c) _table[c] = compute(c);
    }
    double operator()(std::uint64_t count) const noexcept { return count < _table.size() ? _table[count] : compute(count); }

private:
    double compute(std::uint64_t count) const noexcept {
        return _sublinear ? 1.0 + std::log(static_cast<double>(count)) : static_cast<double>(count);
    }
    bool _sublinear;
    std::array<double, 64> _table{};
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
        if (i > 0 && !(terms[i - 1] < terms[i])) throw std::invalid_argument("vocabulary not in ascending order");
        if (!std::isfinite(idf[i]) || idf[i] < 1.0) throw std::invalid_argument("invalid idf value");
    }
    v._terms = std::move(terms);
    v._idf = std::move(idf);
    return v;
}

std::int64_t TfidfVectorizer::column_of(std::string_view term) const {
    const auto it = std::lower_bound(_terms.begin(), _terms.end(), term,
                                     [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return it != _terms.end() && *it == term ? it - _terms.begin() : -1;
}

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
    if (acc.size() < row_limit) acc.resize(row_limit, 0.0);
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
        if (len != 0 && rows[len - 1] >= row_limit)  // rows ascend within a column
            len = static_cast<std::size_t>(std::lower_bound(rows, rows + len, row_limit) - rows);
        for (std::size_t k = 0; k < len; ++k) {
            const std::uint32_t r = rows[k];
            const double before = a[r];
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
        s.acc[r] = 0.0;
        if (score < min_score || k == 0) continue;
        if (best.size() < k) {
            best.emplace_back(r, score);
            std::push_heap(best.begin(), best.end(), better);
        } else if (better({r, score}, best.front())) {
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = {r, score};
            std::push_heap(best.begin(), best.end(), better);
        }
    }
    std::sort_heap(best.begin(), best.end(), better);
    return best;
}

}  // namespace brightwick::rag
