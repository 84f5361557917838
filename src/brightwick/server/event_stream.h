// Answers a request with a server-sent event stream fed by a model stream. The model is loaded and
// the prompt fitted first, so a request that cannot be answered (a message too long for the
// context, a model that cannot be loaded) still gets an ordinary error answer. Then status and
// headers go out; each pull of a piece happens while the response is written, so the first pull
// (which waits for the generation lock) comes after the headers. When the client goes away, the
// model stream is dropped at once, which stops its producer and releases the lock.
#pragma once

#include "brightwick/llm/manager.h"

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>

namespace brightwick::server {

struct EventStreamSpec {
    std::optional<llm::LLMManager::Stream> stream;
    // Framed events sent before the first piece, at once (may be empty).
    std::string opening;
    // The framed event of one part of the reply (a piece of the answer, of the reasoning or of a tool
    // call); empty: the part is not sent.
    std::function<std::string(const llm::ReplyDelta& piece)> piece_event;
    // What follows the last piece of a complete reply (framed events, ending with the [DONE] event),
    // given how it ended and the whole reply.
    std::function<std::string(const llm::GenerationOutcome& outcome, const llm::ParsedReply& reply)> closing;
    // What follows the pieces of a reply that failed on the way (ending with the [DONE] event), so
    // that it never looks like a complete one.
    std::function<std::string(const std::string& error)> failure;
};

// Throws what preparing the model stream throws, before anything is sent.
void send_event_stream(httplib::Response& res, EventStreamSpec spec);

}  // namespace brightwick::server
