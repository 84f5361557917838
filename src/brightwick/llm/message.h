// The message record: one turn of a conversation, as passed between the window, the service, the
// model manager and the session files.
#pragma once

#include <string>

namespace brightwick::llm {

struct Message {
    std::string role;  // "system", "user" or "assistant"; passed on to the model as given
    std::string content;

    bool operator==(const Message&) const = default;
};

}  // namespace brightwick::llm
