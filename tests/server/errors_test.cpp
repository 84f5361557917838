// The service's one error map and its one Content-Length guard, without a service.
#include "brightwick/attachments/books.h"
#include "brightwick/attachments/pdf.h"
#include "brightwick/llm/generation.h"
#include "brightwick/server/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace server = brightwick::server;

// Throws each kind of failure and compares all four parts of the answer it is mapped to. Faults
// must come out with the general sentence, so that their own text, such as "disk I/O error", does
// not reach the client.
TEST(ErrorMap, EachFailureHasItsStatusSentenceMemberAndLogLine) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        int status;
        std::string message;
        // Empty unless the refusal names the request member at fault.
        std::string member;
        server::ErrorLogging logging;
    };
    const Case cases[] = {
        {"refusal", [] { throw server::HttpError(404, "Document not found: a.txt"); }, 404, "Document not found: a.txt", "",
         server::ErrorLogging::none},
        {"refusal naming a member", [] { throw server::HttpError(422, "Field 'tools' must be a list", "tools"); }, 422,
         "Field 'tools' must be a list", "tools", server::ErrorLogging::none},
        {"message too long", [] { throw brightwick::llm::ContextOverflowError(900, 512); }, 400,
         "Message too long: 900 tokens, but the context holds 512.", "", server::ErrorLogging::refused},
        {"chat options", [] { throw brightwick::llm::ChatOptionsError("response_format: cannot be enforced"); }, 400,
         "response_format: cannot be enforced", "", server::ErrorLogging::refused},
        {"unreadable document", [] { throw brightwick::attachments::DocumentError("The EPUB is protected by a password."); },
         422, "The EPUB is protected by a password.", "", server::ErrorLogging::none},
        {"unreadable PDF", [] { throw brightwick::attachments::PdfError("fz_open_document: no objects found"); }, 422,
         "The PDF could not be read; the file may be damaged.", "", server::ErrorLogging::unread},
        {"fault", [] { throw std::runtime_error("disk I/O error"); }, 500, "Internal Server Error", "",
         server::ErrorLogging::fault},
        {"not an exception", [] { throw 42; }, 500, "Internal Server Error", "", server::ErrorLogging::fault},
    };
    for (const Case& c : cases) {
        std::exception_ptr error;
        try {
            // Each case must throw; otherwise error would stay null and the mapping would be given
            // nothing to work on.
            c.fail();
        } catch (...) {
            // The exception can only be captured inside the handler, and the pointer keeps it
            // alive after the block. The handler takes everything because one case throws an int,
            // which no handler for std::exception would catch.
            error = std::current_exception();
        }
        const server::ErrorAnswer answer = server::map_error(error);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.message, c.message) << c.name;
        EXPECT_EQ(answer.member, c.member) << c.name;
        EXPECT_EQ(answer.logging, c.logging) << c.name;
    }
}

// One guard for every route: the declared length is read as a number whatever its count of digits
// (the two guards before cut it off at 18 and at 19 digits, and refused a length padded with zeros).
TEST(ErrorMap, DeclaredLengthGuard) {
    struct Case {
        // No value stands for a request without the header, which the guard lets pass.
        std::optional<std::string> declared;
        bool refused;
    };
    // The limit is 1000 and inclusive: 1000 passes and 1001 is refused. Thirty zeros before 999
    // make 33 digits but still the number 999, so the count of digits must not decide. The values
    // around the 64-bit maximum show that a length too large for the type does not wrap round to a
    // small one.
    const Case cases[] = {
        {std::nullopt, false},
        {"0", false},
        {"1000", false},
        {"1001", true},
        {std::string(30, '0') + "999", false},
        {"18446744073709551615", true},         // the largest 64-bit number
        {"18446744073709551616", true},         // one past it
        {std::string(40, '9'), true},
        {"12abc", false},                       // not a length: the HTTP library's framing refuses it
    };
    for (const Case& c : cases) {
        // The guard takes a pointer, with null for a missing header; it points into the case,
        // which outlives the call.
        const std::string* declared = c.declared ? &*c.declared : nullptr;
        try {
            server::check_declared_length(declared, 1000, "File too large.");
            // Reached only when the guard did not throw, so a case that should be refused fails
            // here, and one refused wrongly fails in the handler.
            EXPECT_FALSE(c.refused) << c.declared.value_or("<none>");
        } catch (const server::HttpError& e) {
            EXPECT_TRUE(c.refused) << c.declared.value_or("<none>");
            EXPECT_EQ(e.status(), 413);
            EXPECT_STREQ(e.what(), "File too large.");
        }
    }
}
