#include "brightwick/server/event_stream.h"

#include "brightwick/core/log.h"

#include <memory>

namespace brightwick::server {

void send_event_stream(httplib::Response& res, EventStreamSpec spec) {
    struct State {
        EventStreamSpec spec;
        bool finished = false;
    };
    auto state = std::make_shared<State>(State{std::move(spec)});
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [state](std::size_t, httplib::DataSink& sink) {
            if (state->finished) return false;
            try {
                if (!state->spec.stream) throw std::runtime_error(state->spec.setup_error);
                if (std::optional<std::string> piece = state->spec.stream->next()) {
                    const std::string event = state->spec.piece_event(*piece);
                    return sink.write(event.data(), event.size());
                }
                state->finished = true;
                sink.write(state->spec.closing.data(), state->spec.closing.size());
            } catch (const std::exception& e) {
                // The status is out already: the response ends without events.
                state->finished = true;
                log::get_logger("brightwick.server.app")->error("Stream ended before its first piece: {}", e.what());
            }
            sink.done();
            return true;
        },
        // Runs when the response is over, also when the client went away.
        [state](bool) { state->spec.stream.reset(); });
}

}  // namespace brightwick::server
