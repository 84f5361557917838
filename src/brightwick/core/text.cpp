/*
 * Reads, repairs, measures and cuts UTF-8 text, and turns it into code points and back. The
 * reading functions step through the bytes with sequence_length: they advance by the length it
 * returns or, when that is 0, by the ill-formed subpart it reports. Sharing that step makes
 * decoding, counting and truncating agree on where a character begins, with an ill-formed subpart
 * counting as one. Trimming and blank tests work on decoded code points, while the ASCII case
 * functions work on bytes. complete_prefix_length serves text that arrives in pieces and may end
 * inside a character.
 */
#include "brightwick/core/text.h"

namespace brightwick::text {
namespace {

// Length of a well-formed sequence starting at s[i] (1..4), or 0 when the bytes there are
// ill-formed. `*subpart` receives the length of the maximal ill-formed subpart (at least 1) in that
// case, following the Unicode recommendation for U+FFFD substitution.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* subpart) noexcept {
    // Reads s[i] unchecked, so i must lie inside the text; the callers' loops see to that.
    const auto b0 = static_cast<unsigned char>(s[i]);
    *subpart = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // permitted range of the second byte
    // 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes. They fall to
    // the last branch with stray continuation bytes and leads above 0xF4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // A lower second byte would spell a character below U+0800, which has a shorter form.
        if (b0 == 0xE0) lo = 0xA0;
        // A higher second byte would spell a surrogate, U+D800 to U+DFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        // As with 0xE0, rules out characters that fit in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        // A higher second byte would pass U+10FFFF, the last code point.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        // The text ends early, and the subpart covers what was there: a final E2 82 counts as one
        // ill-formed piece of two bytes, not two of one.
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not part of the subpart, so in E2 41 the letter A is still read as
        // a character of its own.
        if (b < l || b > h) return 0;
        *subpart = k + 1;
    }
    return need;
}

// Relies on sequence_length having accepted these len bytes; it checks nothing itself.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For E2 82 AC the value grows from 0x2 over 0x82 to 0x20AC.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

// The set includes the separators U+001C to U+001F, as Python's isspace does. U+200B and U+FEFF
// are not in it, so trimming keeps them.
bool is_space(char32_t cp) noexcept {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp >= 0x1C && cp <= 0x20) return true;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Returns 0 for ill-formed bytes and then leaves *out untouched; the caller has to choose its own
// step forward. i must be less than s.size().
std::size_t decode_char(std::string_view s, std::size_t i, char32_t* out) noexcept {
    std::size_t subpart;
    const std::size_t len = sequence_length(s, i, &subpart);
    if (len) *out = decode_at(s, i, len);
    return len;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    // Every code point takes at least one byte, so this is enough and the loop does not
    // reallocate.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t subpart;
        const std::size_t len = sequence_length(s, i, &subpart);
        if (len == 0) {
            out.push_back(kReplacement);
            i += subpart;
        } else {
            out.push_back(decode_at(s, i, len));
            i += len;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past the end of Unicode have no UTF-8 form; replacing them keeps the
    // output valid.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // The lead byte carries the top four bits and the next two bytes six each: U+20AC gives E2
        // 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t subpart;
        const std::size_t len = sequence_length(s, i, &subpart);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    // Valid text comes back byte for byte and skips the rebuilding below.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t subpart;
        const std::size_t len = sequence_length(s, i, &subpart);
        if (len == 0) {
            append_utf8(out, kReplacement);
            // A whole subpart yields one replacement character, as in decode, so both give the
            // same number of characters.
            i += subpart;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Equals decode(s).size() without building the decoded text.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        std::size_t subpart;
        const std::size_t len = sequence_length(s, i, &subpart);
        i += len ? len : subpart;
    }
    return n;
}

// n counts code points, not bytes, and a text with fewer comes back whole. The cut falls between
// steps, so repairing the prefix afterwards cannot push the count above n.
std::string truncate(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        std::size_t subpart;
        const std::size_t len = sequence_length(s, i, &subpart);
        i += len ? len : subpart;
    }
    return to_valid_utf8(s.substr(0, i));
}

// The result is a view into the caller's text, and is empty when there is nothing but white space.
std::u32string_view trim(std::u32string_view cps) noexcept {
    std::size_t b = 0, e = cps.size();
    while (b < e && is_space(cps[b])) ++b;
    while (e > b && is_space(cps[e - 1])) --e;
    return cps.substr(b, e - b);
}

// Going through code points also repairs the text: ill-formed bytes come back as the replacement
// character even when there was nothing to trim.
std::string trim(std::string_view s) {
    const std::u32string cps = decode(s);
    return encode(trim(std::u32string_view(cps)));
}

// The empty text counts as blank. Ill-formed bytes do not, since their replacement character is no
// white space.
bool is_blank(std::string_view s) {
    for (char32_t cp : decode(s))
        if (!is_space(cp)) return false;
    return true;
}

namespace {
// Bytes of non-ASCII characters lie outside A to Z and pass unchanged, so UTF-8 text stays intact
// whatever the locale.
constexpr char lower_byte(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_byte(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_byte(a[i]) != lower_byte(b[i])) return false;
    return true;
}

// Returns how many bytes can be used now; what remains is an unfinished character to be joined
// with the bytes that follow. Text ending in "a" E2 82 is cut before the E2. Bytes that can no
// longer become a character are not held back, so broken input cannot stall the text.
std::size_t complete_prefix_length(std::string_view s) noexcept {
    // Only the last three bytes can start an unfinished sequence.
    const std::size_t from = s.size() > 3 ? s.size() - 3 : 0;
    for (std::size_t i = s.size(); i-- > from;) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        // An ASCII byte waits for nothing, and continuation bytes after it belong to no lead.
        if (b < 0x80) return s.size();
        std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        // Either the byte can never be a lead, or its sequence already has its full count of
        // bytes.
        if (need == 0 || i + need <= s.size()) return s.size();
        // An unfinished sequence: hold it back only while what has arrived can still complete.
        std::size_t subpart;
        std::string_view tail = s.substr(i);
        std::string padded(tail);
        // Fills the missing places with the lowest continuation byte so that sequence_length can
        // judge the bytes that did arrive: ED A0 is refused, E2 82 accepted.
        padded.append(need - tail.size(), '\x80');
        // After 0xE0 the filler 0x80 would itself be refused as second byte, so a lone lead gets
        // the lowest one permitted; a second byte that has arrived is kept. The next line does the
        // same for 0xF0.
        if (b == 0xE0) padded[1] = tail.size() > 1 ? tail[1] : '\xA0';
        if (b == 0xF0) padded[1] = tail.size() > 1 ? tail[1] : '\x90';
        return sequence_length(padded, 0, &subpart) ? i : s.size();
    }
    // Reached for empty text, or when the bytes looked at are all continuation bytes, as at the
    // end of a complete four-byte character.
    return s.size();
}

}  // namespace brightwick::text
