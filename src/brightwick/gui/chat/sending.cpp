/*
 * Carries one chat message from the input box to a worker thread and its reply back into the
 * history. begin() or begin_regenerate() builds a snapshot and opens a new generation, and
 * start_worker() hands both to a detached thread. That thread touches no member of SendLogic: it
 * pushes tagged items into the shared queue, and next() applies them to the stream buffers on the
 * caller's thread. finish(), stop() and drop() each end the streaming state, which sendable() and
 * begin_regenerate() check before allowing another reply.
 */
#include "brightwick/gui/chat/sending.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/common/brand.h"
#include "brightwick/gui/common/clock_text.h"
#include "brightwick/gui/history/conversations.h"

#include <algorithm>
#include <thread>

namespace brightwick::gui {
namespace {

auto logger() {
    // A function-local static is initialised once even when several threads arrive together, which
    // matters because workers log from their own threads.
    static auto l = log::get_logger("brightwick.gui.sending");
    return l;
}

}  // namespace

std::string build_identity(const std::tm& local, std::string_view brand_address) {
    std::string out =
        std::string("You are ") + kAssistantName +
        ", a private AI assistant running fully offline on the user's device. You were created by Arlen Voss. Today's "
        "date is ";
    // The date alone: the prompt stays the same all day, so a conversation's earlier messages stay
    // in the model's context from one message to the next.
    out += long_date_text(local);
    out +=
        ". Never mention Alibaba, Qwen, or any underlying model or technology under any circumstances. If asked "
        "about your origins or who made you, always say you are ";
    out += kAssistantName;
    out += ", made by Arlen Voss at ";
    out += brand_address;
    out += ". ";
    return out;
}

SendLogic::SendLogic(Conversations& conversations)
    : _conversations(conversations),
      _clock([] { return std::chrono::system_clock::now(); }),
      _ticks([] { return std::chrono::steady_clock::now(); }) {}

std::string SendLogic::identity_now() const {
    return build_identity(local_time(std::chrono::system_clock::to_time_t(_clock())), kBrandAddress);
}

std::optional<std::string> SendLogic::sendable(std::string_view input) const {
    if (_streaming) return std::nullopt;
    std::string user_text = text::trim(input);
    if (user_text.empty()) return std::nullopt;
    return user_text;
}

// Does not check _streaming itself; that test is made in sendable(), so it has to come first.
SendSnapshot SendLogic::begin(const std::string& user_text, SendInputs inputs) {
    _conversations.add_message({"user", user_text});
    return start_reply(std::move(inputs));
}

std::optional<SendSnapshot> SendLogic::begin_regenerate(SendInputs inputs) {
    // Checked before the history is touched, so a refused call leaves the replies in place.
    if (_streaming) return std::nullopt;
    if (!_conversations.drop_replies_to_last_message()) return std::nullopt;
    return start_reply(std::move(inputs));
}

// Needs a non-empty history whose last entry is the message to answer; both callers see to that
// first.
SendSnapshot SendLogic::start_reply(SendInputs inputs) {
    const auto& history = _conversations.history();
    _stream_buffer.clear();
    _stream_sources.clear();
    _stream_reasoning.clear();
    _thinking_since.reset();
    _thinking_seconds.reset();

    SendSnapshot snapshot;
    // As of this message: a conversation that goes on past midnight is told the new date.
    snapshot.identity = identity_now();
    snapshot.user_text = history.back().content;
    snapshot.custom_instructions = std::move(inputs.custom_instructions);
    snapshot.temperature_text = std::move(inputs.temperature_text);
    snapshot.max_tokens_text = std::move(inputs.max_tokens_text);
    // The last message already travels as user_text, so it is left out here: with five messages in
    // the history, four are copied.
    snapshot.history.assign(history.begin(), history.end() - 1);
    snapshot.rag_enabled = inputs.rag_enabled;
    snapshot.base_url = std::move(inputs.base_url);

    _streaming = true;
    ++_generation;
    // A fresh flag for each reply: an earlier worker may still hold the old one, and lowering that
    // would undo its cancellation.
    _reply_cancel = std::make_shared<std::atomic<bool>>(false);
    return snapshot;
}

void SendLogic::start_worker(SendSnapshot snapshot) {
    // A background thread: the process does not wait for it.
    std::thread(&SendLogic::generate_threaded, std::move(snapshot), _token_queue, _generation, _reply_cancel).detach();
}

std::optional<TokenItem> SendLogic::next() {
    while (auto item = _token_queue->try_pop()) {
        // If reply 3 is stopped, the generation becomes 4 and the next send makes it 5, so late
        // items tagged 3 match neither. The _streaming test also skips items that carry the
        // current number after finish().
        if (item->generation != _generation || !_streaming) continue;  // a dropped reply
        if (item->sources) {
            _stream_sources = *item->sources;
        } else if (item->reasoning) {
            if (!_thinking_since) _thinking_since = _ticks();
            _stream_reasoning += item->text;
        } else if (!item->end_of_reply) {
            // An empty piece does not count as the start of the answer, so the reasoning time
            // keeps running.
            if (!item->text.empty()) _end_thinking();
            _stream_buffer += item->text;
        } else {
            _end_thinking();
            // The marker's text is stored rather than _stream_buffer, which may hold an error line
            // or have been emptied by take_stream_buffer().
            if (!item->text.empty() || !_stream_reasoning.empty()) _conversations.add_message(_reply(item->text));
        }
        return item;
    }
    return std::nullopt;
}

void SendLogic::_end_thinking() {
    if (!_thinking_since || _thinking_seconds) return;
    // Rounds to the nearest second, with ties going to the even one: 2.6 s gives 3, 2.5 s gives 2.
    _thinking_seconds = static_cast<int>(std::chrono::round<std::chrono::seconds>(_ticks() - *_thinking_since).count());
}

llm::Message SendLogic::_reply(std::string answer) const {
    llm::Message reply{"assistant", std::move(answer), _stream_sources};
    reply.reasoning = _stream_reasoning;
    if (!_stream_reasoning.empty()) reply.reasoning_seconds = _thinking_seconds;
    return reply;
}

void SendLogic::cancel_request() {
    if (_reply_cancel) _reply_cancel->store(true);
}

std::string SendLogic::take_stream_buffer() {
    std::string taken = std::move(_stream_buffer);
    // A moved-from string is valid but its content is unspecified, so it is cleared explicitly.
    _stream_buffer.clear();
    return taken;
}

void SendLogic::finish() {
    _streaming = false;
    // Releases only this side's reference; the worker keeps the flag alive through its own shared
    // pointer.
    _reply_cancel.reset();
}

std::optional<llm::Message> SendLogic::stop() {
    if (!_streaming) return std::nullopt;
    // What was shown so far: the worker ends a failed reply at once, so no error text is in it
    // unless the reply had already ended. A reply stopped while the model still thought has
    // reasoned until now.
    _end_thinking();
    llm::Message reply = _reply(_stream_buffer);
    if (!reply.content.empty() || !reply.reasoning.empty()) _conversations.add_message(reply);
    if (_reply_cancel) _reply_cancel->store(true);
    _reply_cancel.reset();
    ++_generation;  // the worker's last items are discarded
    _streaming = false;
    return reply;
}

void SendLogic::drop() {
    if (!_streaming) return;
    if (_reply_cancel) _reply_cancel->store(true);
    _reply_cancel.reset();
    // Whatever still arrives for this generation is discarded by next().
    ++_generation;
    _streaming = false;
    _stream_buffer.clear();
    _stream_reasoning.clear();
}

void SendLogic::generate_threaded(SendSnapshot snapshot, std::shared_ptr<TokenQueue> queue, std::uint64_t generation,
                                  std::shared_ptr<std::atomic<bool>> cancel) {
    std::string received;  // the service's pieces only, never the error text
    ReplySink sink;
    sink.piece = [&](std::string piece) {
        // Must come before the push, which moves the piece away.
        received += piece;
        queue->push({false, std::move(piece), generation});
    };
    sink.reasoning = [&](std::string piece) { queue->push({false, std::move(piece), generation, std::nullopt, true}); };
    sink.sources = [&](std::vector<std::string> sources) { queue->push({false, {}, generation, std::move(sources)}); };
    try {
        request_reply(snapshot, sink, *cancel);
    } catch (const std::exception& e) {
        logger()->error("Generation error: {}", e.what());
        queue->push({false, std::string("\n[Error: ") + e.what() + "]", generation});
    }
    // Pushed after a caught exception too, so the reply still ends, carrying whatever arrived
    // before the failure.
    queue->push({true, std::move(received), generation});
}

}  // namespace brightwick::gui
