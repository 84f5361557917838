#include "brightwick/gui/history/conversation_search.h"

#include "brightwick/core/text.h"

#include <QChar>
#include <QString>

#include <mutex>
#include <unordered_map>

namespace brightwick::gui {
namespace {

// The folded form of one non-ASCII code point, through Qt's Unicode tables.
std::string fold_code_point(char32_t cp) {
    // Upper then lower case gives the full folding ("ß" through "SS" to "ss") that Qt's
    // toCaseFolded leaves out; decomposed after the case mapping, since one may add a mark ("İ").
    const QString decomposed =
        QString::fromUcs4(&cp, 1).toUpper().toLower().normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (!c.isMark()) kept += c;
    return kept.toStdString();
}

// Folded forms are looked up per code point: a text repeats few distinct ones, and Qt's
// normalisation costs far more than a lookup.
const std::string& folded(char32_t cp) {
    static std::mutex mutex;
    static std::unordered_map<char32_t, std::string> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(cp);
    if (it == cache.end()) it = cache.emplace(cp, fold_code_point(cp)).first;
    return it->second;
}

bool contains(const std::string& haystack, const std::vector<std::string>& words) {
    for (const auto& word : words)
        if (haystack.find(word) == std::string::npos) return false;
    return true;
}

}  // namespace

std::string fold_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = text::decode_char(text, i, &cp);
        if (length == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        out += folded(cp);
        i += length;
    }
    return out;
}

std::vector<std::string> search_words(std::string_view query) {
    std::vector<std::string> words;
    const std::u32string cps = text::decode(query);
    std::u32string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(fold_for_search(text::encode(word)));
        word.clear();
    };
    for (const char32_t cp : cps) {
        if (text::is_space(cp)) flush();
        else word += cp;
    }
    flush();
    return words;
}

bool session_matches(const Session& session, const std::vector<std::string>& words) {
    if (words.empty()) return true;
    // The title and every message folded into one text, so each word is looked for once.
    std::string haystack = fold_for_search(session.title_or_chat());
    const auto messages = session.record.find("messages");
    if (messages != session.record.end() && messages->is_array()) {
        for (const auto& m : *messages) {
            const auto content = m.is_object() ? m.find("content") : m.end();
            if (!m.is_object() || content == m.end() || !content->is_string()) continue;
            haystack += '\n';
            haystack += fold_for_search(content->get_ref<const std::string&>());
        }
    }
    return contains(haystack, words);
}

std::vector<SessionPtr> filter_sessions(const std::vector<SessionPtr>& sessions, std::string_view query) {
    const std::vector<std::string> words = search_words(query);
    if (words.empty()) return sessions;
    std::vector<SessionPtr> out;
    for (const auto& session : sessions)
        if (session_matches(*session, words)) out.push_back(session);
    return out;
}

}  // namespace brightwick::gui
