#include "brightwick/server/errors.h"

#include "brightwick/attachments/books.h"
#include "brightwick/attachments/pdf.h"
#include "brightwick/attachments/stop.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/core/log.h"
#include "brightwick/llm/generation.h"

#include <cstdint>
#include <limits>

namespace brightwick::server {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.server.app");
    return l;
}

auto uploads_logger() {
    static auto l = log::get_logger("brightwick.server.uploads");
    return l;
}

ErrorAnswer answer(int status, std::string message, ErrorLogging logging = ErrorLogging::none, std::string cause = {}) {
    ErrorAnswer a;
    a.status = status;
    a.message = std::move(message);
    a.logging = logging;
    a.cause = std::move(cause);
    return a;
}

}  // namespace

ErrorAnswer map_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        ErrorAnswer a = answer(e.status(), e.what());
        a.member = e.member();
        return a;
    } catch (const llm::ContextOverflowError& e) {
        // The request itself is too large for the model: the caller's to change, not a fault here.
        return answer(400, e.what(), ErrorLogging::refused, e.what());
    } catch (const llm::ChatOptionsError& e) {
        // Tools or a schema the model's chat format cannot honour: the caller's to change.
        return answer(400, e.what(), ErrorLogging::refused, e.what());
    } catch (const llm::InvalidModelError& e) {
        // The model file in use cannot be loaded: no model answers until another is chosen.
        return answer(503, e.what(), ErrorLogging::refused, e.what());
    } catch (const attachments::ExtractionStopped&) {
        // Its client left or the service is stopping: the answer most likely reaches nobody.
        return answer(503, "The extraction was stopped: its client left or the service is stopping.",
                      ErrorLogging::stopped);
    } catch (const attachments::DocumentError& e) {
        // A document that cannot be read (damaged, encrypted, past the container limits): its
        // sentence says why.
        return answer(422, e.what());
    } catch (const attachments::PdfError& e) {
        // MuPDF's own text names library internals; the sender gets one plain sentence.
        return answer(422, "The PDF could not be read; the file may be damaged.", ErrorLogging::unread, e.what());
    } catch (const std::exception& e) {
        return answer(500, "Internal Server Error", ErrorLogging::fault, e.what());
    } catch (...) {
        return answer(500, "Internal Server Error", ErrorLogging::fault, "unknown failure");
    }
}

void log_error(const ErrorAnswer& a, const std::string& method, const std::string& path) {
    switch (a.logging) {
        case ErrorLogging::none: return;
        case ErrorLogging::refused: logger()->warn("Refused {} {}: {}", method, path, a.cause); return;
        case ErrorLogging::stopped:
            uploads_logger()->info("An extraction was stopped: its client left or the service is stopping.");
            return;
        case ErrorLogging::unread: uploads_logger()->info("A received PDF could not be read: {}", a.cause); return;
        case ErrorLogging::fault: logger()->error("Unhandled error in {} {}: {}", method, path, a.cause); return;
    }
}

void check_declared_length(const std::string* declared, std::uint64_t limit, const std::string& too_large) {
    if (!declared) return;
    // Digits only are a length; the value is read with its overflow seen, so no count of digits
    // decides (a length of twenty digits passes every limit).
    std::uint64_t value = 0;
    for (const char c : *declared) {
        if (c < '0' || c > '9') return;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw HttpError(413, too_large);
        value = value * 10 + digit;
    }
    if (value > limit) throw HttpError(413, too_large);
}

}  // namespace brightwick::server
