#include "brightwick/llm/prompt_fitter.h"

#include "brightwick/llm/chat_templates.h"
#include "brightwick/llm/prompt_tokenizer.h"

#include <algorithm>
#include <functional>

namespace brightwick::llm::engine {
namespace {

// Room a reply must have beside its prompt: its own limit, but never more than a quarter of the
// context, so a long limit does not push the whole conversation out.
int reply_room(int n_ctx, int max_tokens) {
    const int quarter = std::max(1, n_ctx / 4);
    return max_tokens > 0 ? std::min(max_tokens, quarter) : quarter;
}

std::size_t fingerprint(const Message& message) {
    return std::hash<std::string>{}(message.role + '\0' + message.content + '\0' + message.reasoning);
}

// What a message says in bytes, without the template's wrapping around it.
std::size_t said_bytes(const Message& message) {
    std::size_t bytes = message.content.size() + message.reasoning.size();
    for (const ToolCall& call : message.tool_calls) bytes += call.name.size() + call.arguments.size();
    return bytes;
}

}  // namespace

// One fitting of one conversation: the prompt rendered with more or less of its history until it
// fits, each message's tokens counted at most once.
class Fitting {
public:
    Fitting(const PromptFitter& fitter, const ChatTemplates& templates, const PromptTokenizer& tokenizer, int n_ctx,
            const std::vector<Message>& messages, std::size_t history_begin, std::size_t history_end, int max_tokens,
            const ChatOptions& chat)
        : _fitter(fitter), _templates(templates), _tokenizer(tokenizer), _n_ctx(n_ctx), _messages(messages),
          _begin(history_begin), _end(history_end), _chat(chat),
          _limit(n_ctx - reply_room(n_ctx, max_tokens)), _said(history_end - history_begin, -1) {}

    FittedPrompt fit() {
        if (std::optional<FittedPrompt> kept = _from_last_cut()) return std::move(*kept);
        // Most conversations fit whole: they are rendered whole unless what they say is plainly too
        // long (a token rarely stands for more than four bytes).
        bool rendered_whole = false;
        if (_said_bytes_at_most(4 * static_cast<std::size_t>(_limit))) {
            if (std::optional<FittedPrompt> whole = _whole()) return std::move(*whole);
            rendered_whole = true;
        }
        const std::size_t reach = _reach();
        if (reach == _begin && !rendered_whole)
            if (std::optional<FittedPrompt> whole = _whole()) return std::move(*whole);
        return _new_cut(reach);
    }

private:
    // The prompt with the history from message `from` on (history_end: none of it).
    FittedPrompt _keeping(std::size_t from) const {
        FittedPrompt prompt;
        RenderedChat rendered;
        if (from == _begin) {
            rendered = _templates.render(_messages, _chat);
        } else {
            std::vector<Message> kept;
            kept.reserve(_begin + (_messages.size() - from));
            kept.insert(kept.end(), _messages.begin(), _messages.begin() + static_cast<std::ptrdiff_t>(_begin));
            kept.insert(kept.end(), _messages.begin() + static_cast<std::ptrdiff_t>(from), _messages.end());
            rendered = _templates.render(kept, _chat);
        }
        prompt.text = std::move(rendered.text);
        prompt.format = std::move(rendered.format);
        prompt.tokens = _tokenizer.tokenize_prompt(prompt.text);
        prompt.dropped_messages = static_cast<int>(from - _begin);
        return prompt;
    }

    bool _fits(const FittedPrompt& prompt) const { return static_cast<int>(prompt.tokens.size()) <= _limit; }

    // A kept part begins at an exchange: a user message (or the newest message, with no history).
    bool _begins_exchange(std::size_t i) const { return i == _end || _messages[i].role == "user"; }

    // The whole conversation when it fits (and then no cut is remembered).
    std::optional<FittedPrompt> _whole() const {
        FittedPrompt whole = _keeping(_begin);
        if (!_fits(whole)) return std::nullopt;
        _fitter._remember(std::nullopt);
        return whole;
    }

    // The start kept last time, while everything from it on still fits: the conversation only grew
    // since, so all of it would not fit either.
    std::optional<FittedPrompt> _from_last_cut() const {
        const std::optional<PromptFitter::Cut> last = _fitter._last();
        if (!last || last->dropped == 0) return std::nullopt;
        const std::size_t start = _begin + last->dropped;
        if (start > _end || !_begins_exchange(start) || fingerprint(_messages[start]) != last->fingerprint)
            return std::nullopt;
        FittedPrompt kept = _keeping(start);
        if (!_fits(kept)) return std::nullopt;
        return kept;
    }

    // Whether what the history says, counted from its newest message back, stays within `bytes`.
    bool _said_bytes_at_most(std::size_t bytes_limit) const {
        std::size_t bytes = 0;
        for (std::size_t i = _end; i > _begin && bytes <= bytes_limit; --i) bytes += said_bytes(_messages[i - 1]);
        return bytes <= bytes_limit;
    }

    // What a message of the history says in tokens, counted once.
    int _said_at(std::size_t i) {
        int& count = _said[i - _begin];
        if (count < 0) count = _said_tokens(_messages[i]);
        return count;
    }

    // What a message says, in tokens, without the template's wrapping around it.
    int _said_tokens(const Message& message) const {
        std::string text = message.content;
        text += message.reasoning;
        for (const ToolCall& call : message.tool_calls) {
            text += call.name;
            text += call.arguments;
        }
        return static_cast<int>(_tokenizer.tokenize_piece(text).size());
    }

    // The oldest message that might still be kept: what the history says, counted from the newest
    // message backwards and only as far as it could still fit, so the oldest messages of a long
    // conversation are never read.
    std::size_t _reach() {
        std::size_t reach = _end;
        for (long long total = 0; reach > _begin;) {
            total += _said_at(reach - 1);
            if (total > _limit) break;
            --reach;
        }
        return reach;
    }

    std::size_t _next_start(std::size_t i) const {  // one exchange fewer
        while (++i < _end && !_begins_exchange(i)) {
        }
        return i;
    }

    std::size_t _previous_start(std::size_t i) const {  // one exchange more, or history_begin when none
        while (i > _begin && !_begins_exchange(--i)) {
        }
        return i;
    }

    // First guess of where the kept history starts, from what the messages say plus the wrapping the
    // template puts around each one.
    std::size_t _guess_start(const FittedPrompt& bare, std::size_t reach, int half) {
        int said_outside = 0;
        for (std::size_t i = 0; i < _messages.size(); ++i)
            if (i < _begin || i >= _end) said_outside += _said_tokens(_messages[i]);
        const int outside = static_cast<int>(_messages.size() - (_end - _begin));
        const int wrapping = std::max(0, (static_cast<int>(bare.tokens.size()) - said_outside) / std::max(1, outside));
        std::size_t start = _end;
        for (long long total = 0, i = static_cast<long long>(_end); i-- > static_cast<long long>(reach);) {
            total += _said_at(static_cast<std::size_t>(i)) + wrapping;
            if (total > half) break;
            if (_begins_exchange(static_cast<std::size_t>(i))) start = static_cast<std::size_t>(i);
        }
        return start;
    }

    // A new cut. Whole oldest exchanges go until the history takes at most half of the room that the
    // system prompt, the newest message and the reply leave: the turns after it only append to what
    // the context holds, until the next cut. The first guess is made exact, an exchange at a time,
    // by rendering.
    FittedPrompt _new_cut(std::size_t reach) {
        FittedPrompt bare = _keeping(_end);
        if (!_fits(bare)) throw ContextOverflowError(static_cast<int>(bare.tokens.size()), _n_ctx);
        const int half = (_limit - static_cast<int>(bare.tokens.size())) / 2;
        auto history_tokens = [&](const FittedPrompt& prompt) {
            return static_cast<int>(prompt.tokens.size()) - static_cast<int>(bare.tokens.size());
        };
        std::size_t start = _guess_start(bare, reach, half);
        FittedPrompt best = start == _end ? bare : _keeping(start);
        while (start < _end && history_tokens(best) > half) {
            start = _next_start(start);
            best = start == _end ? bare : _keeping(start);
        }
        while (start > reach) {
            const std::size_t earlier = _previous_start(start);
            if (earlier < reach || !_begins_exchange(earlier)) break;
            FittedPrompt more = _keeping(earlier);
            if (history_tokens(more) > half) break;
            start = earlier;
            best = std::move(more);
        }
        _fitter._remember(PromptFitter::Cut{start - _begin, fingerprint(_messages[start])});
        return best;
    }

    const PromptFitter& _fitter;
    const ChatTemplates& _templates;
    const PromptTokenizer& _tokenizer;
    const int _n_ctx;
    const std::vector<Message>& _messages;
    const std::size_t _begin;
    const std::size_t _end;
    const ChatOptions& _chat;
    const int _limit;
    std::vector<int> _said;  // what each history message says in tokens; -1: not counted yet
};

FittedPrompt PromptFitter::fit(const ChatTemplates& templates, const PromptTokenizer& tokenizer, int n_ctx,
                               const std::vector<Message>& messages, std::size_t history_begin,
                               std::size_t history_end, int max_tokens, const ChatOptions& chat) const {
    return Fitting(*this, templates, tokenizer, n_ctx, messages, history_begin, history_end, max_tokens, chat).fit();
}

std::optional<PromptFitter::Cut> PromptFitter::_last() const {
    std::lock_guard lock(_mutex);
    return _last_cut;
}

void PromptFitter::_remember(std::optional<Cut> cut) const {
    std::lock_guard lock(_mutex);
    _last_cut = cut;
}

}  // namespace brightwick::llm::engine
