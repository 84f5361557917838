#include "brightwick/llm/generation_loop.h"

#include "brightwick/core/log.h"
#include "brightwick/llm/loaded_model.h"
#include "brightwick/llm/piece_decoder.h"
#include "brightwick/llm/reply_parser.h"
#include "brightwick/llm/stop_texts.h"
#include "brightwick/llm/vocab_text.h"

#include <common.h>

#include <chrono>
#include <climits>
#include <optional>
#include <stdexcept>

namespace brightwick::llm::engine {
namespace {

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

using Clock = std::chrono::steady_clock;

// One generation, from its prompt to its outcome.
class GenerationLoop {
public:
    GenerationLoop(LoadedModel& model, const FittedPrompt& prompt, const GenerateOptions& options)
        : _model(model), _context(model.context()), _prompt(prompt), _options(options),
          _format(prompt.format.get()), _started(Clock::now()), _prompt_read(_started) {}

    Generation run() {
        const int n_ctx = _context.n_ctx();
        const int n_prompt = static_cast<int>(_prompt.tokens.size());
        if (n_prompt >= n_ctx)
            throw std::runtime_error("Prompt is too long: " + std::to_string(n_prompt) +
                                     " tokens, but the context holds " + std::to_string(n_ctx) + ".");
        if (n_prompt == 0) throw std::runtime_error("The prompt is empty.");
        if (!_prompt.media.empty()) throw std::runtime_error("This model reads text alone.");
        _result.outcome.prompt_tokens = n_prompt;
        // The reply joins the transcript only when this exchange ends normally.
        _model.tokenizer().begin_exchange(_prompt.text, _prompt.tokens, _options.keep_transcript);
        try {
            _keep_cached();
            Sampler sampler(_model.sampler(), _options.sampling, _format, _model.hooks());
            _take_script();
            if (!_read_prompt()) return _finished();
            _prompt_read = Clock::now();
            _reply(sampler);
            return _finished();
        } catch (...) {
            // Whatever the context holds now is not known exactly: the next generation starts empty.
            _context.keep_prefix(0);
            throw;
        }
    }

private:
    bool _cancelled() const { return _options.cancel && _options.cancel->load(std::memory_order_relaxed); }

    // Keeps what the context already holds of this prompt. At least the last prompt token is read
    // again, since its output is what the first reply token is sampled from.
    void _keep_cached() {
        const std::vector<llama_token>& cached = _context.cached();
        const std::vector<llama_token>& prompt = _prompt.tokens;
        std::size_t keep = 0;
        if (_model.tokenizer().reuses()) {
            const std::size_t limit = std::min(cached.size(), prompt.size() - 1);
            while (keep < limit && cached[keep] == prompt[keep]) ++keep;
        }
        _kept = _context.keep_prefix(keep);
        _result.outcome.reused_tokens = static_cast<int>(_kept);
    }

    // A reply the hooks made up, in tokens, then the end of the reply.
    void _take_script() {
        const Hooks& hooks = _model.hooks();
        if (!hooks.scripted_reply) return;
        if (std::optional<std::string> text = hooks.scripted_reply())
            _script = common_tokenize(_context.vocab(), *text, false, true);
    }

    // Reads the prompt's tokens after those kept, a batch at a time; false when cancelled.
    bool _read_prompt() {
        const std::vector<llama_token>& prompt = _prompt.tokens;
        const int n_prompt = static_cast<int>(prompt.size());
        const int n_batch = _context.n_batch();
        for (int start = static_cast<int>(_kept); start < n_prompt; start += n_batch) {
            if (_cancelled()) return false;
            const int end = std::min(n_prompt, start + n_batch);
            _context.decode(prompt.data() + start, end - start, _model.hooks());
        }
        return true;
    }

    llama_token _next_token(Sampler& sampler) {
        if (!_script) return sampler.sample(_context.context());
        if (_scripted < _script->size()) return (*_script)[_scripted++];
        return llama_vocab_eos(_context.vocab());
    }

    // Samples, decodes and passes on the reply token by token until it ends.
    void _reply(Sampler& sampler) {
        const int n_prompt = static_cast<int>(_prompt.tokens.size());
        // The context bounds the reply as well: no token may be decoded past its end.
        const int max_tokens = _options.sampling.max_tokens;
        const int limit = std::min(max_tokens > 0 ? max_tokens : INT_MAX, _context.n_ctx() - n_prompt);
        std::vector<std::string> stop_texts = _options.sampling.stop;
        if (_format != nullptr) stop_texts.insert(stop_texts.end(), _format->stops().begin(), _format->stops().end());
        StopTexts stops(stop_texts);
        const DeltaSink timed_sink = [&](ReplyDelta&& delta) {
            if (!_first_piece) _first_piece = Clock::now();
            if (_options.sink) _options.sink(std::move(delta));
        };
        ReplyParser parser(_format, timed_sink);
        PieceDecoder decoder;
        const bool keep = _options.keep_transcript;
        const llama_vocab* vocab = _context.vocab();
        // The reply as generated (tokens and their bytes) and as sent, for the transcript.
        std::vector<llama_token> reply_tokens;
        std::string bytes, reply_bytes, sent;
        auto send = [&](std::string&& out) {
            if (keep) sent += out;
            parser.push(std::move(out));
        };
        auto pass_on = [&](std::string piece) {
            if (std::string out = stops.push(piece); !out.empty()) send(std::move(out));
        };
        bool ended = false;  // by the model or a stop text, not by a limit
        for (int produced = 0; produced < limit; ++produced) {
            if (_cancelled()) return;
            llama_token token = _next_token(sampler);
            if (llama_vocab_is_eog(vocab, token)) {
                ended = true;
                break;
            }
            ++_result.outcome.completion_tokens;
            token_bytes(vocab, token, bytes, _format != nullptr && _format->preserves(token));
            if (keep) {
                reply_tokens.push_back(token);
                reply_bytes += bytes;
            }
            if (std::string piece = decoder.push(bytes); !piece.empty()) pass_on(std::move(piece));
            if (stops.stopped()) {
                ended = true;
                break;
            }
            if (produced + 1 < limit) _context.decode(&token, 1, _model.hooks());
        }
        if (!stops.stopped()) {
            if (std::string rest = decoder.finish(); !rest.empty()) pass_on(std::move(rest));
            if (std::string held = stops.finish(); !held.empty()) send(std::move(held));
            // The reply as sent is exactly its tokens' text (no stop text cut it, no byte was
            // replaced): the next prompt, which quotes it, can start with these very tokens.
            if (keep && sent == reply_bytes) {
                std::vector<llama_token> tokens = _prompt.tokens;
                tokens.insert(tokens.end(), reply_tokens.begin(), reply_tokens.end());
                _model.tokenizer().end_exchange(_prompt.text + sent, std::move(tokens));
            }
        }
        _result.outcome.truncated = !ended;
        _result.reply = parser.finish();
    }

    // What the generation cost goes to the log however it ends, a failure aside.
    Generation _finished() {
        GenerationTimings timings;
        if (_first_piece)
            timings.first_piece_ms = std::chrono::duration<double, std::milli>(*_first_piece - _started).count();
        timings.reply_seconds = std::chrono::duration<double>(Clock::now() - _prompt_read).count();
        engine_logger()->info("{}", timing_line(_result.outcome, timings));
        return std::move(_result);
    }

    LoadedModel& _model;
    ModelContext& _context;
    const FittedPrompt& _prompt;
    const GenerateOptions& _options;
    const ReplyFormat* _format;
    const Clock::time_point _started;
    Clock::time_point _prompt_read;
    std::optional<Clock::time_point> _first_piece;
    std::size_t _kept = 0;
    std::optional<std::vector<llama_token>> _script;
    std::size_t _scripted = 0;
    Generation _result;
};

}  // namespace

Generation run_generation(LoadedModel& model, const FittedPrompt& prompt, const GenerateOptions& options) {
    return GenerationLoop(model, prompt, options).run();
}

}  // namespace brightwick::llm::engine
