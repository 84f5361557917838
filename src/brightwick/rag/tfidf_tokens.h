// The tokeniser behind the TF-IDF model, shared by the fit and the queries: the character classes,
// the lower-cased token buffer and the scanner that feeds each token to a sink, and the tf weights.
// Internal to rag/; pure functions, safe on any thread.
#pragma once

#include "brightwick/core/text.h"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brightwick::rag::tfidf_detail {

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
inline constexpr AsciiTables kAscii;

// Word characters: letters (Lu Ll Lt Lm Lo), numbers (Nd Nl No) and the underscore.
inline bool is_word(char32_t cp) noexcept {
    if (cp < 128) return kAscii.word[cp];
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

inline bool is_cased(char32_t cp) noexcept {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

inline bool is_case_ignorable(char32_t cp) noexcept {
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
inline char32_t decode_before(std::string_view s, std::size_t end) noexcept {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t len = text::decode_char(s, start, &cp);
    return len != 0 && start + len == end ? cp : text::kReplacement;
}

// Capital sigma lower-cases to final sigma when a cased letter precedes it and none follows, case-
// ignorable characters (apostrophes, combining marks, ...) being looked through on both sides.
inline char32_t lower_sigma(std::string_view s, std::size_t begin, std::size_t end) noexcept {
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


}  // namespace brightwick::rag::tfidf_detail
