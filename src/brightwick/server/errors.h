// The service's one map from a failure to its HTTP answer. Routes throw (an HttpError with its
// status, or any named error of the components); only the request path turns what they threw into
// a status and a sentence, here, and the API family of the route writes the sentence in its own
// body shape (context.h). Pure, thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace brightwick::server {

// An HTTP failure with the status and the detail text the service answers with; `member` names the
// request member at fault when there is one (empty otherwise).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& detail, std::string member = {})
        : std::runtime_error(detail), _status(status), _member(std::move(member)) {}
    int status() const noexcept { return _status; }
    const std::string& member() const noexcept { return _member; }

private:
    int _status;
    std::string _member;
};

// How a failure is written to the log besides its answer.
enum class ErrorLogging {
    none,     // an ordinary refusal
    refused,  // the request itself asks for what cannot be done: a warning naming the request
    unread,   // a received document that could not be read: an information line with the reason
    stopped,  // an extraction ended because its client left or the service stops: an information line
    fault,    // not foreseen: an error naming the request, the answer names nothing
};

// What one failure answers: its status, the sentence the client sees, the request member at fault
// (empty when none is named), and what goes to the log (`cause`: the failure's own text).
struct ErrorAnswer {
    int status = 500;
    std::string message;
    std::string member;
    ErrorLogging logging = ErrorLogging::none;
    std::string cause;
};

// The answer to `error`:
//   HttpError                          its status and detail, and its member
//   llm::ContextOverflowError          400, its text (logged as refused)
//   llm::ChatOptionsError              400, its text (logged as refused)
//   attachments::DocumentError         422, its text
//   attachments::PdfError              422 "The PDF could not be read; the file may be damaged."
//   anything else                      500 "Internal Server Error" (logged as a fault)
ErrorAnswer map_error(std::exception_ptr error);

// Writes the log line of `answer` for the request `method` `path` (nothing for ErrorLogging::none).
void log_error(const ErrorAnswer& answer, const std::string& method, const std::string& path);

// The Content-Length a request declares, refused with 413 `too_large` when it passes `limit`; no
// header passes. A declared length that is not a number is left to the HTTP library's framing.
void check_declared_length(const std::string* declared, std::uint64_t limit, const std::string& too_large);

}  // namespace brightwick::server
