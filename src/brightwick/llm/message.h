// The message record: one turn of a conversation, as passed between the window, the service, the
// model manager and the session files.
#pragma once

#include <string>
#include <vector>

namespace brightwick::llm {

struct Message {
    std::string role;  // "system", "user" or "assistant"; passed on to the model as given
    std::string content;
    // The window's knowledge-base answers only: the documents the answer drew on, kept with it in
    // the session file. Never sent to the model.
    std::vector<std::string> sources = {};

    bool operator==(const Message&) const = default;
};

}  // namespace brightwick::llm
