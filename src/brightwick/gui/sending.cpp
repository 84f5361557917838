// Sending a message and showing its reply: the Enter key of the input box, the send operation,
// the generation worker that calls the local service, and the poll on the UI thread that grows the
// live bubble and finally draws and saves the reply.
//
// A reply in flight belongs to the conversation it was sent in. Starting another conversation
// (new, opened, cleared, or the current one deleted) drops it: the streamed request is cancelled,
// what still arrives is discarded, and sending is possible again at once.
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/app.h"
#include "brightwick/gui/grid.h"
#include "brightwick/gui/http_client.h"
#include "brightwick/gui/text_var.h"
#include "brightwick/gui/theme.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <thread>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

auto logger() {
    static auto l = log::get_logger("brightwick.gui.sending");
    return l;
}

constexpr auto kReplyLimit = 120s;  // for connecting and for each wait for more data
constexpr int kPollMs = 50;

const QString kLiveBubbleSheet = QStringLiteral(
    "QTextEdit#streamText { background-color: #1a1a2a; border: none; border-radius: 8px; padding: 2px; }"
    "QLabel#roleAssistant { color: #a6e3a1; }");

// Runs the request of one message, handing each piece received from the service to `put`. Throws
// on any failure (unreadable number text, no connection, time limit, broken stream, not JSON).
void request_reply(const SendSnapshot& snapshot, const std::function<void(std::string)>& put,
                   const std::atomic<bool>& cancel) {
    const std::string system_prompt = final_system_prompt(LOCKED_IDENTITY(), snapshot.custom_instructions);

    if (snapshot.rag_enabled) {
        const std::string body = rag_query_body(snapshot, system_prompt);
        const http::Response r = http::post_json(snapshot.base_url, "/api/rag/query", body, kReplyLimit);
        if (!r.answered()) throw std::runtime_error(r.error);
        const auto answer = nlohmann::json::parse(r.body);
        std::string text;
        if (answer.is_object()) {
            const auto it = answer.find("text");
            if (it != answer.end() && it->is_string()) text = it->get<std::string>();
        }
        if (!text.empty()) put(std::move(text));
        return;
    }

    const std::string body = generate_body(snapshot, system_prompt);
    const http::Response r = http::post_json_lines(
        snapshot.base_url, "/api/generate", body, kReplyLimit,
        [&](std::string_view line) {
            const auto payload = stream_payload(line);
            if (!payload) return true;
            if (*payload == "[DONE]") return false;
            std::string token = stream_token(*payload);
            if (!token.empty()) put(std::move(token));
            return true;
        },
        &cancel);
    if (!r.answered()) throw std::runtime_error(r.error);
}

}  // namespace

bool BrightwickApp::_on_enter_key(QKeyEvent* event) {
    if (event->modifiers() & Qt::ShiftModifier) return false;
    _on_send();
    return true;
}

void BrightwickApp::_on_send() {
    if (_streaming) return;
    const std::string user_text = text::trim(_user_input->toPlainText().toStdString());
    if (user_text.empty()) return;
    _user_input->clear();
    _add_chat_message("user", user_text);
    _history.push_back({"user", user_text});
    _status_var->set(QStringLiteral("Generating\u2026"));
    _send_btn->setEnabled(false);
    _stream_buffer.clear();
    _create_stream_bubble();

    SendSnapshot snapshot;
    snapshot.user_text = user_text;
    snapshot.custom_instructions = _system_var->get().toStdString();
    snapshot.temperature_text = _temp_var->get().toStdString();
    snapshot.max_tokens_text = _max_tok_var->get().toStdString();
    snapshot.history.assign(_history.begin(), _history.end() - 1);
    snapshot.rag_enabled = settings.rag_enabled;
    snapshot.base_url = _base_url;

    _streaming = true;
    const std::uint64_t generation = ++_generation;
    _reply_cancel = std::make_shared<std::atomic<bool>>(false);
    // A background thread: the process does not wait for it.
    std::thread(&BrightwickApp::_generate_threaded, std::move(snapshot), _token_queue, generation, _reply_cancel).detach();
    if (!_poll_scheduled) {
        _poll_scheduled = true;
        QTimer::singleShot(kPollMs, this, &BrightwickApp::_flush_tokens);
    }
}

void BrightwickApp::_generate_threaded(SendSnapshot snapshot, std::shared_ptr<ThreadSafeQueue<TokenItem>> queue,
                                       std::uint64_t generation, std::shared_ptr<std::atomic<bool>> cancel) {
    std::string received;  // the service's pieces only, never the error text
    try {
        request_reply(
            snapshot,
            [&](std::string piece) {
                received += piece;
                queue->push({false, std::move(piece), generation});
            },
            *cancel);
    } catch (const std::exception& e) {
        logger()->error("Generation error: {}", e.what());
        queue->push({false, std::string("\n[Error: ") + e.what() + "]", generation});
    }
    queue->push({true, std::move(received), generation});
}

void BrightwickApp::_flush_tokens() {
    _poll_scheduled = false;
    while (auto item = _token_queue->try_pop()) {
        if (item->generation != _generation || !_streaming) continue;  // a dropped reply
        if (!item->end_of_reply) {
            _stream_buffer += item->text;
            _status_var->set(QStringLiteral("Generating\u2026 %1 chars").arg(text::length(_stream_buffer)));
            _update_stream_bubble(_stream_buffer);
            continue;
        }

        if (!item->text.empty()) _history.push_back({"assistant", item->text});
        bool saved = true;
        if (_stream_bubble) {
            const std::string final_text = std::move(_stream_buffer);
            _stream_buffer.clear();
            delete _stream_bubble;
            _stream_bubble = nullptr;
            _stream_tb = nullptr;
            --_chat_row;
            try {
                _add_chat_message("assistant", final_text);
            } catch (const std::exception& e) {
                logger()->error("Drawing the reply failed: {}", e.what());
            }
            saved = _save_current_session();
        }
        // A failed save keeps its message in the status line; sending goes on regardless.
        if (saved) _status_var->set(QStringLiteral("Ready."));
        _send_btn->setEnabled(true);
        _streaming = false;
        _reply_cancel.reset();
        return;
    }
    if (_streaming) {
        _poll_scheduled = true;
        QTimer::singleShot(kPollMs, this, &BrightwickApp::_flush_tokens);
    }
}

void BrightwickApp::_create_stream_bubble() {
    auto* bubble = new QWidget(_chat_rows);
    bubble->setObjectName(QStringLiteral("liveBubble"));
    bubble->setStyleSheet(kLiveBubbleSheet);
    auto* grid = new QGridLayout(bubble);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    place(static_cast<QGridLayout*>(_chat_rows->layout()), bubble, _chat_row, 0, Sticky::EW, Margins::xy(4, 2));
    ++_chat_row;

    auto* label = new QLabel(QStringLiteral("\u26A1 Vesper"), bubble);
    label->setObjectName(QStringLiteral("roleAssistant"));
    label->setFont(theme::font(theme::Family::Default, 10, true));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, label, 0, 0, Sticky::EW, Margins::xy(6, 0));

    _stream_tb = new QTextEdit(bubble);
    _stream_tb->setObjectName(QStringLiteral("streamText"));
    _stream_tb->setAcceptRichText(false);
    _stream_tb->setFont(theme::font(theme::Family::SegoeUI, 12));
    _stream_tb->setWordWrapMode(QTextOption::WordWrap);
    _stream_tb->setFrameShape(QFrame::NoFrame);
    _stream_tb->setFixedHeight(40);
    _stream_tb->setPlainText(QStringLiteral("\u258C"));
    _stream_tb->setReadOnly(true);
    place(grid, _stream_tb, 1, 0, Sticky::EW, Margins{6, 2, 6, 4});

    _stream_bubble = bubble;
    bubble->show();
}

void BrightwickApp::_update_stream_bubble(const std::string& text) {
    if (!_stream_tb) return;
    const int height = _calc_height(text);
    _stream_tb->setReadOnly(false);
    _stream_tb->setPlainText(QString::fromStdString(text) + QStringLiteral(" \u258C"));
    _stream_tb->setReadOnly(true);
    _stream_tb->setFixedHeight(height);
    QScrollBar* bar = _chat_container->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void BrightwickApp::_drop_reply_in_flight(bool keep_sent_message) {
    if (!_streaming) return;
    if (keep_sent_message) _save_current_session();
    if (_reply_cancel) _reply_cancel->store(true);
    _reply_cancel.reset();
    // Whatever still arrives for this generation is discarded by the poll.
    ++_generation;
    _streaming = false;
    _stream_buffer.clear();
    _stream_bubble = nullptr;  // removed with the chat view by the caller
    _stream_tb = nullptr;
    _send_btn->setEnabled(true);
}

}  // namespace brightwick::gui
