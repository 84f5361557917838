/*
 * Checks or rewrites outside text before it serves as a credential, a file name or a path. A
 * refused key leaves as HttpError 401, while a refused suffix or path leaves as
 * std::invalid_argument, so callers meet two kinds of exception. File names are rewritten rather
 * than refused, first cut to their last component and then cleaned character by character. The
 * public functions do not depend on each other or on an order of calls; the only state kept
 * between calls is a random generator per thread.
 */
#include "brightwick/server/security.h"

#include "brightwick/core/text.h"
#include "brightwick/server/errors.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace brightwick::security {
namespace {

// Equal-length comparison whose time depends only on the lengths, never on where the texts differ.
bool constant_time_equals(const std::string& a, const std::string& b) {
    const std::size_t n = std::max(a.size(), b.size());
    // Missing bytes read as 0 below, so without this start value "abc" and "abc" plus a NUL byte
    // would compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are only ever added, and the loop has no early exit that would reveal the
        // position of the first one.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}


// Accepts ASCII only, which is what makes the cast to char in sanitize_filename lossless.
bool is_safe_char(char32_t cp) {
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' ||
           cp == '_' || cp == '-';
}

std::string last_component(const std::string& name) {
#if defined(_WIN32)
    std::string rest = name;
    // A drive prefix may come without a separator: "C:report.txt" becomes "report.txt" here, where
    // it would otherwise end as "C_report.txt".
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') rest.erase(0, 2);
    const std::size_t sep = rest.find_last_of("/\\");
#else
    const std::string& rest = name;
    const std::size_t sep = rest.find_last_of('/');
#endif
    // A name ending in a separator, such as "docs/", gives an empty string, which
    // sanitize_filename turns into "upload".
    return sep == std::string::npos ? rest : rest.substr(sep + 1);
}

// Resolves like a realpath that tolerates missing trailing components.
fs::path resolve(const fs::path& p) {
    // Made absolute first, because weakly_canonical can leave a relative path relative when its
    // first component does not exist.
    return fs::weakly_canonical(fs::absolute(p));
}

}  // namespace

void verify_api_key(const std::optional<std::string>& api_key, const std::optional<std::string>& authorization) {
    if (!api_key || api_key->empty()) return;
    if (!authorization) throw server::HttpError(401, "Missing Authorization header");
    // Splits at the first space only, so a second space stays in the token and makes it differ
    // from the key.
    const std::size_t space = authorization->find(' ');
    const std::string scheme = space == std::string::npos ? *authorization : authorization->substr(0, space);
    const std::string token = space == std::string::npos ? std::string() : authorization->substr(space + 1);
    // Both results are computed before either is judged, and they share one message, so the reply
    // does not tell which part was wrong.
    const bool scheme_ok = text::iequals_ascii(scheme, "bearer");
    const bool token_ok = constant_time_equals(token, *api_key);
    if (!scheme_ok || !token_ok) throw server::HttpError(401, "Invalid API key");
}

// Cleaning a cleaned name changes nothing; the document removal route relies on this to recognise
// names that can be stored.
std::string sanitize_filename(const std::string& name) {
    std::string out;
    for (char32_t cp : text::decode(last_component(name))) out.push_back(is_safe_char(cp) ? static_cast<char>(cp) : '_');
    return out.empty() ? "upload" : out;
}

std::string safe_temp_file(const std::string& suffix) {
    if (suffix.find_first_of("/\\") != std::string::npos || suffix.find('\0') != std::string::npos)
        throw std::invalid_argument("temporary file suffix must not contain a path separator");
    // Seeded once per thread, so calls on different threads need no lock.
    static thread_local std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    const fs::path dir = fs::temp_directory_path();
    static constexpr char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "quillon-";
        // Two 64-bit draws of 16 hex digits each give 32 characters, lowest four bits first.
        for (int i = 0; i < 2; ++i) {
            const std::uint64_t bits = rng();
            for (int k = 0; k < 16; ++k) name.push_back(hex[(bits >> (k * 4)) & 0xF]);
        }
        const fs::path candidate = dir / (name + suffix);
        // Creating the file is itself the test that the name is free; on failure the next attempt
        // draws a new name.
        if (platform::create_exclusive_file(candidate)) return paths::utf8_path(candidate);
    }
    throw std::runtime_error("cannot create a unique temporary file in " + paths::utf8_path(dir));
}

fs::path prevent_path_traversal(const fs::path& base_dir, const std::string& filename) {
    if (filename.find('\0') != std::string::npos) throw std::invalid_argument("Path traversal detected: " + filename);
    fs::path base, target;
    try {
        base = resolve(base_dir);
        // An absolute filename replaces base_dir in this join; the comparison below then refuses
        // it unless it lies under the base.
        target = resolve(base_dir / fs::path(filename));
    } catch (const fs::filesystem_error&) {
        // A name the file system cannot resolve (a component longer than it allows) is never
        // handed out.
        throw std::invalid_argument("Path traversal detected: " + filename);
    }
    auto b = base.begin();
    auto t = target.begin();
    // Compares whole components, not characters: with base /srv/docs, "../docs2/x" resolves to
    // /srv/docs2/x and fails at "docs2", though the strings share a prefix.
    for (; b != base.end(); ++b, ++t) {
        // A trailing empty component (base given with a final separator) matches anything.
        if (b->empty() && std::next(b) == base.end()) break;
        // The end test comes first because a target above the base, as from "..", runs out of
        // components.
        if (t == target.end() || *b != *t) throw std::invalid_argument("Path traversal detected: " + filename);
    }
    return target;
}

}  // namespace brightwick::security
