/*
 * Turns a reply that grows piece by piece into deltas for the sink and, at the end, into one whole
 * reply. With a format, each piece is added to the text so far, the text is parsed again, and the
 * difference from the last accepted parse is sent. That accepted parse is both the base of the
 * next difference and the source of the final reply. A set of call indexes records which tool
 * calls have been named, so a name goes out once. Finishing comes last, because it moves the
 * parsed message out.
 */
#include "brightwick/llm/reply_parser.h"

#include "brightwick/core/log.h"

#include <random>

namespace brightwick::llm::engine {
namespace {

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

// An id for a tool call the model did not name itself, in the shape OpenAI gives them.
std::string new_call_id() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    // The array's size counts the closing NUL: 62 characters give a size of 63, so the last index
    // drawn is 61 and the NUL is never picked.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string id = "call_";
    for (int i = 0; i < 24; ++i) id += kChars[pick(random)];
    return id;
}

}  // namespace

ReplyParser::ReplyParser(const ReplyFormat* format, const DeltaSink& sink) : _format(format), _sink(sink) {}

void ReplyParser::push(std::string&& text) {
    if (_format == nullptr) {
        _msg.content += text;
        emit(ReplyDelta::Kind::content, std::move(text));
        return;
    }
    _text += text;
    try {
        update(common_chat_parse(_text, true, _format->parser()), true);
    } catch (const std::exception&) {
        // Not parseable yet; the next piece may make it so.
    }
}

// The reply taken apart as a whole, the last of its parts sent first.
ParsedReply ReplyParser::finish() {
    if (_format != nullptr) {
        try {
            update(common_chat_parse(_text, false, _format->parser()), false);
        } catch (const std::exception& e) {
            engine_logger()->warn("The reply does not follow the model's chat format ({}); it is kept as far as it "
                                     "could be read.",
                                     e.what());
            flush_tool_names();
        }
    }
    ParsedReply reply;
    reply.content = std::move(_msg.content);
    reply.reasoning = std::move(_msg.reasoning_content);
    for (common_chat_tool_call& call : _msg.tool_calls)
        reply.tool_calls.push_back({std::move(call.id), std::move(call.name), std::move(call.arguments)});
    return reply;
}

void ReplyParser::emit(ReplyDelta::Kind kind, std::string text, std::size_t index, std::string id, std::string name) {
    ReplyDelta delta;
    delta.kind = kind;
    delta.text = std::move(text);
    delta.tool_index = index;
    delta.tool_id = std::move(id);
    delta.tool_name = std::move(name);
    _sink(std::move(delta));
}

void ReplyParser::send_tool_name(std::size_t i) {
    _named.insert(i);
    emit(ReplyDelta::Kind::tool_call, {}, i, _msg.tool_calls[i].id, _msg.tool_calls[i].name);
}

void ReplyParser::flush_tool_names() {
    for (std::size_t i = 0; i < _msg.tool_calls.size(); ++i)
        if (_named.count(i) == 0 && !_msg.tool_calls[i].name.empty()) send_tool_name(i);
}

void ReplyParser::update(common_chat_msg msg, bool partial) {
    if (msg.empty()) return;
    // _ids carries the ids from one parse to the next: without it, a call the model gave no id
    // would get a new random one at every piece, and the id already sent would no longer match.
    msg.set_tool_call_ids(_ids, new_call_id);
    std::vector<common_chat_msg_diff> diffs;
    try {
        diffs = common_chat_msg_diff::compute_diffs(_msg, msg);
    } catch (const std::exception&) {
        return;  // a partial parse that reads the reply otherwise than the last one; wait for more
    }
    // Stored before the loop, since send_tool_name reads the id and name from _msg.
    _msg = std::move(msg);
    for (common_chat_msg_diff& d : diffs) {
        // A call whose name is complete is named before anything that follows it.
        for (std::size_t i = 0; i < _msg.tool_calls.size(); ++i) {
            if (_named.count(i) > 0 || _msg.tool_calls[i].name.empty()) continue;
            // A name may still be growing while a diff brings only the name of its own call, so
            // that case waits. A diff for call 1 sends call 0's name, and so does a text diff,
            // whose index is npos and equals no i.
            if (d.tool_call_index != i || !d.tool_call_delta.arguments.empty()) send_tool_name(i);
        }
        if (!d.reasoning_content_delta.empty())
            emit(ReplyDelta::Kind::reasoning, std::move(d.reasoning_content_delta));
        if (!d.content_delta.empty()) emit(ReplyDelta::Kind::content, std::move(d.content_delta));
        if (d.tool_call_index == std::string::npos) continue;
        const std::size_t i = d.tool_call_index;
        if (_named.count(i) == 0 && (!d.tool_call_delta.arguments.empty() || !partial)) send_tool_name(i);
        if (_named.count(i) > 0 && !d.tool_call_delta.arguments.empty())
            emit(ReplyDelta::Kind::tool_call, std::move(d.tool_call_delta.arguments), i);
    }
    if (!partial) flush_tool_names();
}

}  // namespace brightwick::llm::engine
