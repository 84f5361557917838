// File-name cleaning and path containment. Input: a file name as a client may send it.
// Properties: the cleaned name is never empty, has only [A-Za-z0-9._-], one character per code
// point of the name's last component; a containment check either refuses or gives a normal
// absolute path inside the base, whatever the name (symbolic links leading out included).
#include "brightwick/core/text.h"
#include "brightwick/server/security.h"
#include "fuzz_check.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
namespace security = brightwick::security;
using quillon::fuzz::printable;

namespace {

fs::path g_root, g_base;

bool inside(const fs::path& p, const fs::path& base) {
    auto b = base.begin();
    auto q = p.begin();
    for (; b != base.end(); ++b, ++q)
        if (q == p.end() || *b != *q) return false;
    return true;
}

bool is_normal_absolute(const fs::path& p) {
    if (!p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == "." || part == "..") return false;
    return true;
}

void check_containment(const std::string& name) {
    fs::path result;
    try {
        result = security::prevent_path_traversal(g_base, name);
    } catch (const std::invalid_argument& e) {
        // what() is a C string: a name with a NUL byte shows up to it.
        const std::string expected = "Path traversal detected: " + name;
        FUZZ_CHECK(e.what() == expected.substr(0, expected.find('\0')), "the refusal names the file");
        return;
    }
    FUZZ_CHECK(name.find('\0') == std::string::npos, "a name with a NUL byte is refused: " + printable(name));
    FUZZ_CHECK(is_normal_absolute(result), "a normal absolute path: " + printable(result.string()));
    FUZZ_CHECK(inside(result, g_base), printable(name) + " resolved to " + printable(result.string()) + ", outside the base");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The base holds a directory, a link to a directory outside it, a link to itself, and a link
    // into the base from outside.
    g_root = fs::temp_directory_path() / ("quillon-fuzz-names-" + std::to_string(::getpid()));
    fs::create_directories(g_root / "base" / "inner");
    fs::create_directories(g_root / "outside");
    fs::create_symlink(g_root / "outside", g_root / "base" / "out");
    fs::create_symlink("..", g_root / "base" / "inner" / "up");
    fs::create_symlink(".", g_root / "base" / "self");
    fs::create_symlink(g_root / "base", g_root / "outside" / "back");
    g_base = fs::canonical(g_root / "base");
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);

    const std::string cleaned = security::sanitize_filename(name);
    FUZZ_CHECK(!cleaned.empty(), "never empty");
    for (const char c : cleaned)
        FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-',
                   "only safe characters: " + printable(cleaned));
    const std::size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::size_t code_points = brightwick::text::length(last);
    if (code_points == 0) {
        FUZZ_CHECK(cleaned == "upload", "a name without a last component becomes \"upload\": " + printable(name));
    } else {
        FUZZ_CHECK(cleaned.size() == code_points,
                   "one character per code point of the last component: " + printable(name) + " -> " + printable(cleaned));
    }
    FUZZ_CHECK(security::sanitize_filename(cleaned) == cleaned, "cleaning a clean name changes nothing");

    check_containment(cleaned);
    check_containment(name);
    return 0;
}
