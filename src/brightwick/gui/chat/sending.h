// The rules of sending a message and receiving its reply, without widgets: the identity prompt as
// of each message (from a clock the tests can set), the send snapshot, the generation worker, and
// the bookkeeping of the reply in flight (which pieces still count, what joins the history). The
// chat screen shows what these decide. UI thread only, except the worker's body.
//
// A reply in flight belongs to the conversation it was sent in. Starting another conversation
// drops it: the streamed request is cancelled and what still arrives is discarded.
#pragma once

#include "brightwick/core/thread_safe_queue.h"
#include "brightwick/gui/service_client/protocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brightwick::gui {

class Conversations;

// The identity prompt every request of the window carries, built from one local clock reading (its
// date) and the brand web address. Ends with ". ".
std::string build_identity(const std::tm& local, std::string_view brand_address);

// One item from a generation worker: a piece of the answer, a piece of a thinking model's
// reasoning, or the end-of-reply marker carrying the whole answer as received.
struct TokenItem {
    bool end_of_reply = false;
    std::string text;
    // Which sent message the item belongs to; items of a dropped reply are discarded.
    std::uint64_t generation = 0;
    // A knowledge-base answer's sources, sent before its first piece (text then empty).
    std::optional<std::vector<std::string>> sources = std::nullopt;
    // `text` is a piece of the reasoning, not of the answer.
    bool reasoning = false;
};

using TokenQueue = ThreadSafeQueue<TokenItem>;

// The values of the Settings tab and the window that a message is sent with.
struct SendInputs {
    std::string custom_instructions;
    std::string temperature_text;
    std::string max_tokens_text;
    bool rag_enabled = true;
    std::string base_url;
};

class SendLogic {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Ticks = std::function<std::chrono::steady_clock::time_point()>;

    // `conversations` holds the history the messages and replies join.
    explicit SendLogic(Conversations& conversations);

    // The clock the identity prompt reads at each send (the system clock unless a test sets one).
    void set_clock(Clock clock) { _clock = std::move(clock); }
    // The identity prompt as of now.
    std::string identity_now() const;
    // The clock that times a reply's reasoning (the steady clock unless a test sets one).
    void set_ticks(Ticks ticks) { _ticks = std::move(ticks); }

    // The user text a send would take from the input box: `input` trimmed; nothing while a reply
    // is under way or when the text is blank.
    std::optional<std::string> sendable(std::string_view input) const;

    // Sends `user_text`: the message joins the history, a reply is now awaited, and the returned
    // snapshot is what the worker gets.
    SendSnapshot begin(const std::string& user_text, SendInputs inputs);

    // Asks again for the reply to the last user message: the replies after it leave the history,
    // and the message is sent again with the history before it, as when it was first sent.
    // Nothing while a reply is under way or when the history holds no user message.
    std::optional<SendSnapshot> begin_regenerate(SendInputs inputs);

    // The next queue item that still counts, applied: a piece of the answer grows the stream
    // buffer, a piece of reasoning the reasoning buffer; the end-of-reply marker adds the reply as
    // received to the history (unless both its answer and its reasoning are empty), its reasoning
    // and the time it took apart from the answer. Items of a dropped reply are skipped. Nothing when
    // the queue holds no such item.
    //
    // The reasoning's time runs from its first piece to the first piece of the answer (or the end
    // of a reply that never answered), as the pieces are applied here.
    std::optional<TokenItem> next();

    // The reply in flight has been shown and saved: sending is possible again.
    void finish();

    // Stops the reply in flight where it is: its request is cancelled, and the text received so far
    // joins the history as the reply (with its sources and its reasoning, which alone is enough for
    // a reply that was stopped while the model was still thinking), to be drawn and saved as a
    // finished one.
    // What still arrives for it is discarded. Returns that reply; nothing when no reply is awaited.
    std::optional<llm::Message> stop();

    // Drops the reply in flight: its streamed request is cancelled and what still arrives for it is
    // discarded. Nothing when no reply is awaited.
    void drop();

    // The generation worker's body: works only on its snapshot and hands everything back through
    // `queue`, tagged with `generation`: the pieces in order (reasoning pieces marked as such), then
    // one end-of-reply marker. Stops
    // reading a streamed reply once `cancel` is raised. Any thread.
    static void generate_threaded(SendSnapshot snapshot, std::shared_ptr<TokenQueue> queue, std::uint64_t generation,
                                  std::shared_ptr<std::atomic<bool>> cancel);

    // Starts the worker for the message just begun, on a background thread of its own.
    void start_worker(SendSnapshot snapshot);

    // Raises the cancel flag of the reply in flight's request, if any, and changes nothing else:
    // the window is going, and the service should let go of the model.
    void cancel_request();

    // Whether a reply is awaited.
    bool streaming() const { return _streaming; }
    // The reply in flight as received so far.
    const std::string& stream_buffer() const { return _stream_buffer; }
    // Hands over the reply received so far, leaving the buffer empty.
    std::string take_stream_buffer();
    // The reasoning of the reply in flight as received so far; empty for a model that does not think.
    const std::string& stream_reasoning() const { return _stream_reasoning; }
    // How long the reply in flight reasoned, in whole seconds (rounded), once its answer has begun;
    // nothing while it still thinks or when it did not.
    std::optional<int> thinking_seconds() const { return _thinking_seconds; }
    // The reply in flight's sources, once its knowledge-base answer has named them.
    const std::vector<std::string>& stream_sources() const { return _stream_sources; }
    // The hand-over point between generation workers and the UI thread. Thread-safe.
    const std::shared_ptr<TokenQueue>& token_queue() const { return _token_queue; }
    // The sent message whose reply is awaited (0 before the first); later queue items only count.
    std::uint64_t generation() const { return _generation; }
    // The cancel flag of the reply in flight's request; null when no reply is awaited.
    const std::shared_ptr<std::atomic<bool>>& reply_cancel() const { return _reply_cancel; }

private:
    // The snapshot for the history's last message, a user message, and the reply it now awaits.
    SendSnapshot start_reply(SendInputs inputs);
    // The reply in flight's reasoning has ended (its answer began, or the reply ended): its time is
    // taken now, once. Nothing for a reply without reasoning.
    void _end_thinking();
    // The reply in flight as it stands, for the history: `answer`, its sources and its reasoning.
    llm::Message _reply(std::string answer) const;

    Conversations& _conversations;
    Clock _clock;
    Ticks _ticks;
    bool _streaming = false;
    std::string _stream_buffer;
    std::string _stream_reasoning;
    std::optional<std::chrono::steady_clock::time_point> _thinking_since;
    std::optional<int> _thinking_seconds;
    std::vector<std::string> _stream_sources;
    std::shared_ptr<TokenQueue> _token_queue = std::make_shared<TokenQueue>();
    std::uint64_t _generation = 0;
    std::shared_ptr<std::atomic<bool>> _reply_cancel;
};

}  // namespace brightwick::gui
