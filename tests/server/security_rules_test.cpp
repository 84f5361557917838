/*
 * Table-driven and file-system tests of four helpers in the security namespace: the API key check,
 * file name cleaning, temporary file creation and path confinement. The key cases go through a
 * local wrapper that turns the thrown refusal into a string, so one table can hold accepted and
 * refused requests alike. The last two tests work on real files and directories, because
 * permissions and symbolic links cannot be judged from strings.
 */
#include "brightwick/server/security.h"

#include "brightwick/server/errors.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <set>

namespace fs = std::filesystem;
namespace security = brightwick::security;

namespace {

// The refusal message, or "" when the request passes.
std::string check(const std::optional<std::string>& key, const std::optional<std::string>& header) {
    try {
        security::verify_api_key(key, header);
        return "";
    } catch (const brightwick::server::HttpError& e) {
        // Every refusal must carry status 401, whatever its message. An exception of another type
        // is not caught here and fails the calling test.
        EXPECT_EQ(e.status(), 401);
        return e.what();
    }
}

}  // namespace

TEST(VerifyApiKey, AccessTable) {
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> header;
        const char* expected;
    };
    // The scheme matches in any letter case, the key only exactly. A second space after "Bearer"
    // counts as part of the key, so " k3y" is refused. An absent or empty configured key turns the
    // check off, even for a wrong or missing header.
    const Case cases[] = {
        {"k3y", "Bearer k3y", ""},
        {"k3y", "bearer k3y", ""},
        {"k3y", "BEARER k3y", ""},
        {"k3y", "Bearer  k3y", "Invalid API key"},
        {"k3y", "Bearer k3y ", "Invalid API key"},
        {"k3y", "Bearer K3Y", "Invalid API key"},
        {"k3y", "Bearer k3", "Invalid API key"},
        {"k3y", "Bearer k3yy", "Invalid API key"},
        {"k3y", "Basic k3y", "Invalid API key"},
        {"k3y", "k3y", "Invalid API key"},
        {"k3y", "", "Invalid API key"},
        {"k3y", std::nullopt, "Missing Authorization header"},
        {"key with spaces", "Bearer key with spaces", ""},
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "Basic whatever", ""},
        {"", "Bearer wrong", ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.key, c.header), c.expected)
            << "key=" << c.key.value_or("<absent>") << " header=" << c.header.value_or("<absent>");
}

TEST(SanitizeFilename, Table) {
    struct Case {
        std::string name;
        const char* expected;
    };
    // One underscore replaces a whole character, not each of its bytes: "é" is two bytes in UTF-8
    // and the emoji four, yet each gives a single "_". A stray byte such as \xFF also gives one.
    // The NUL case passes its length, 12, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"../../reports/plan.txt", "plan.txt"},
        {"annual report (final).pdf", "annual_report__final_.pdf"},
        {"r\u00E9sum\u00E9.pdf", "r_sum_.pdf"},
        {"\U0001F600.png", "_.png"},
        {"", "upload"},
        {"folder/", "upload"},
        {"..", ".."},
        {"/etc/passwd", "passwd"},
#if defined(_WIN32)
        {"a\\b.txt", "b.txt"},  // both slashes separate, and a drive goes with the folders
        {"C:evil.txt", "evil.txt"},
#else
        {"a\\b.txt", "a_b.txt"},  // a backslash is no separator here, only a character
#endif
        {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
        {"bad\xFF.txt", "bad_.txt"},
        {std::string(300, 'x') + ".txt", nullptr},
    };
    for (const auto& c : cases) {
        const std::string got = security::sanitize_filename(c.name);
        // A null expectation leaves the exact result open; the 300-character name need only meet
        // the two checks below.
        if (c.expected) {
            EXPECT_EQ(got, c.expected) << c.name;
        }
        EXPECT_FALSE(got.empty());
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char may hold.
        for (char ch : got) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-');
    }
}

TEST(SafeTempFile, CreatesUniqueOwnerOnlyEmptyFiles) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string path = security::safe_temp_file(".pdf");
        EXPECT_TRUE(seen.insert(path).second);
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_EQ(path.substr(path.size() - 4), ".pdf");
        // Appending "" guarantees a trailing separator, so parent_path() strips just that and both
        // sides compare in the same form.
        EXPECT_EQ(fs::path(path).parent_path(), (fs::temp_directory_path() / "").parent_path());  // Windows ends it with "\\"
#if !defined(_WIN32)  // on Windows the per-user temporary folder's access list covers the file
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    }
    // Removed only after the loop, so each new name is chosen while the earlier files still exist.
    for (const auto& p : seen) fs::remove(p);
    EXPECT_THROW(security::safe_temp_file("/../x"), std::invalid_argument);
}

TEST(PreventPathTraversal, StaysInsideTheBase) {
    quillon::testing::TempDir dir;
    const fs::path base = dir / "rag";
    fs::create_directories(base / "notes");
    // This sibling's path begins with the same characters as the base, so a bare string-prefix
    // comparison would wrongly let "../rag-old/a.txt" through.
    fs::create_directories(dir / "rag-old");
    // Making a link may need a privilege on Windows; without one, that case is left out.
    std::error_code link_error;
    fs::create_directory_symlink(dir.path(), base / "escape", link_error);

    // The target file does not exist, and need not. The expected side is canonical because the
    // temporary directory may itself be reached through a link.
    EXPECT_EQ(security::prevent_path_traversal(base, "notes/a.txt"), fs::canonical(base) / "notes" / "a.txt");
    EXPECT_EQ(security::prevent_path_traversal(base, "."), fs::canonical(base));
    EXPECT_EQ(security::prevent_path_traversal(base, "notes/../b.txt"), fs::canonical(base) / "b.txt");
    std::vector<std::string> refused = {"../rag-old/a.txt", "..", "/etc/passwd", "notes/../../x"};
#if !defined(_WIN32)
    // A name the file system cannot resolve (a component past NAME_MAX) is refused the same way.
    // Windows resolves a missing long name without complaint (creating it fails later).
    refused.push_back(std::string(300, 'x') + ".txt");
#endif
    if (!link_error) refused.push_back("escape/rag-old/a.txt");
    for (const std::string& bad : refused) {
        try {
            security::prevent_path_traversal(base, bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Path traversal detected: " + bad);
        }
    }
    // Kept out of the list above because what() read as a C string would end at the NUL and could
    // not equal the full name.
    EXPECT_THROW(security::prevent_path_traversal(base, std::string("a\0b", 3)), std::invalid_argument);
}
