// Finding stored conversations by what they say: the text of a search box against each
// conversation's title and messages, without regard to letter case or accents ("Resume" finds
// "résumé", "STRASSE" finds "Straße"). Pure functions, thread-safe.
#pragma once

#include "brightwick/gui/history/session_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui {

// The text as compared: full case folding, compatibility forms decomposed, and combining marks
// (accents) left out. ASCII text only has its letters lower-cased.
std::string fold_for_search(std::string_view text);

// The folded words of a search text, split at whitespace; none for a blank text.
std::vector<std::string> search_words(std::string_view query);

// Whether each of `words` (as search_words gives them) occurs in the title or in the messages of
// `session`, anywhere in a word. Every conversation matches no words.
bool session_matches(const Session& session, const std::vector<std::string>& words);

// The conversations of `sessions` that match `query`, in their order.
std::vector<SessionPtr> filter_sessions(const std::vector<SessionPtr>& sessions, std::string_view query);

}  // namespace brightwick::gui
