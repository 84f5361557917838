// Answers a request with a server-sent event stream fed by a model stream: status and headers go
// out at once; each pull of a piece happens while the response is written, so the first pull (which
// waits for the generation lock and loads the model) comes after the headers. When the client goes
// away, the model stream is dropped at once, which stops its producer and releases the lock.
#pragma once

#include "brightwick/llm/manager.h"

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>

namespace brightwick::server {

struct EventStreamSpec {
    // The model stream, or the reason it could not be made (the response then ends without events).
    std::optional<llm::LLMManager::Stream> stream;
    std::string setup_error;
    // The framed event of one piece.
    std::function<std::string(const std::string& piece)> piece_event;
    // What follows the last piece (framed events, ending with the [DONE] event).
    std::string closing;
};

void send_event_stream(httplib::Response& res, EventStreamSpec spec);

}  // namespace brightwick::server
