/*
 * Bridges a model stream that is pulled piece by piece to httplib's chunked responses.
 * send_event_stream prepares the model stream, moves the spec into shared state and registers two
 * callbacks; httplib then calls the first repeatedly to produce the body. Each call makes at most
 * one write: the opening, the next non-empty event or the ending. The opened and finished flags
 * carry the progress from call to call.
 */
#include "brightwick/server/event_stream.h"

#include "brightwick/core/log.h"

#include <memory>

namespace brightwick::server {

void send_event_stream(httplib::Response& res, EventStreamSpec spec) {
    spec.stream->prepare();
    struct State {
        EventStreamSpec spec;
        bool opened = false;
        bool finished = false;
    };
    // Shared because both callbacks need the same state after this function has returned.
    auto state = std::make_shared<State>(State{std::move(spec)});
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [state](std::size_t, httplib::DataSink& sink) {
            if (state->finished) return false;
            EventStreamSpec& s = state->spec;
            if (!state->opened) {
                state->opened = true;
                if (!s.opening.empty()) return sink.write(s.opening.data(), s.opening.size());
            }
            std::string ending;
            try {
                // Pieces whose event is empty are skipped within the same call, so no empty chunk
                // is written.
                while (std::optional<llm::ReplyDelta> piece = s.stream->next_delta()) {
                    const std::string event = s.piece_event(*piece);
                    if (!event.empty()) return sink.write(event.data(), event.size());
                }
                ending = s.stream->error() ? s.failure(*s.stream->error())
                                           : s.closing(s.stream->outcome(), s.stream->reply());
            } catch (const std::exception& e) {
                // The status is out already: the failure goes into the stream.
                log::get_logger("brightwick.server.app")->error("Stream failed before its first piece: {}", e.what());
                ending = s.failure(e.what());
            }
            state->finished = true;
            sink.write(ending.data(), ending.size());
            sink.done();
            return true;
        },
        // Runs when the response is over, also when the client went away.
        [state](bool) { state->spec.stream.reset(); });
}

}  // namespace brightwick::server
