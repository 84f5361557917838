// The reply parser of one generation. Takes a reply apart as it grows: the whole text so far is
// parsed again at every piece (as a partial reply), and what the parse adds to the reasoning, the
// answer and the tool calls goes to the sink. A tool call's first part carries its id and name and
// goes out once the name is complete (when its arguments begin, or something else follows); its
// arguments follow in pieces. Without a format, the text is the answer as it stands. Internal to
// llm/: it includes llama.cpp's helper library.
#pragma once

#include "brightwick/llm/engine.h"
#include "brightwick/llm/reply_format.h"

#include <chat.h>

#include <set>
#include <string>
#include <vector>

namespace brightwick::llm::engine {

class ReplyParser {
public:
    // `format` null: the text is the answer as it stands. Both must outlive the parser.
    ReplyParser(const ReplyFormat* format, const DeltaSink& sink);

    void push(std::string&& text);

    // The reply taken apart as a whole, the last of its parts sent first.
    ParsedReply finish();

private:
    void emit(ReplyDelta::Kind kind, std::string text, std::size_t index = 0, std::string id = {}, std::string name = {});
    void send_tool_name(std::size_t i);
    void flush_tool_names();
    void update(common_chat_msg msg, bool partial);

    const ReplyFormat* _format;
    const DeltaSink& _sink;
    std::string _text;
    common_chat_msg _msg;
    std::vector<std::string> _ids;
    std::set<std::size_t> _named;
};

}  // namespace brightwick::llm::engine
