// Cuts a reply at the first of a set of stop texts while it streams: the end of the text so far that
// could still grow into a stop text is held back until the next piece tells. Pure, one instance per
// reply, used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brightwick::llm {

class StopTexts {
public:
    // Empty texts are ignored; with none left, every piece passes at once.
    explicit StopTexts(std::vector<std::string> texts);

    // Adds a piece of the reply; returns what may be passed on now (possibly empty). Once a stop
    // text has appeared, stopped() is true and neither it nor anything after it is ever returned.
    std::string push(std::string_view piece);

    // The text still held back when the reply ends without a stop text.
    std::string finish();

    bool stopped() const { return _stopped; }

private:
    std::vector<std::string> _texts;
    std::string _pending;
    bool _stopped = false;
};

}  // namespace brightwick::llm
