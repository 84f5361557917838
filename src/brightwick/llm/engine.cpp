#include "brightwick/llm/engine.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include "brightwick/llm/piece_decoder.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/llm/schema_budget.h"
#include "brightwick/llm/template_limits.h"
#include "brightwick/llm/stop_texts.h"
#include "brightwick/utils/platform.h"

#include <llama-cpp.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>

#if defined(QUILLON_GGML_BACKEND_DL) && !defined(_WIN32)
#include <dlfcn.h>
#endif

// llama.cpp's helper library (Jinja chat templates, the default sampler chain). Its headers stay in
// this file alone.
#include <chat.h>
#include <common.h>
#include <json-schema-to-grammar.h>
#include <log.h>
#include <sampling.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>

namespace brightwick::llm::engine {

class LoadedModel {
public:
    // Declared first so it is freed last, after the context that uses it. The deleter is the CPU
    // back end's own ggml_threadpool_free (see cpu_threadpool_api).
    std::unique_ptr<ggml_threadpool, decltype(&ggml_threadpool_free)> threadpool{nullptr, nullptr};
    llama_model_ptr model;
    llama_context_ptr context;
    common_chat_templates_ptr templates;
    // Whether prompts are rendered without llama.cpp's analysis of the template (see
    // renders_alike_without_analysis).
    bool render_directly = false;
    // Whether the template reasons before it answers (its replies are always parsed).
    bool thinking = false;
    // Greedy choice, the model's own: its chain keeps the buffer of the vocabulary's candidates from
    // one generation to the next (a new buffer costs its pages, about a millisecond, on the way to
    // every reply's first token). Used by one generation at a time, under the generation lock.
    llama_sampler_ptr greedy;
    // The chain of the last generation that sampled at a temperature, and the settings it was made
    // with: the next generation with the same settings resets it (a reset chain draws exactly as a
    // new one) instead of making one and allocating its buffer of candidates anew. Used by one
    // generation at a time, under the generation lock.
    struct ChainSettings {
        float temperature;
        float top_p;
        std::uint32_t seed;
        bool operator==(const ChainSettings&) const = default;
    };
    common_sampler_ptr chain;
    ChainSettings chain_settings{};
    // For replies held to a grammar (see Utf8Guard), made on the first such reply: the tokens whose
    // bytes can never be well-formed text where a character begins, and the tokens that begin with a
    // continuation byte, with their bytes. Used under the generation lock.
    struct Utf8Tables {
        std::vector<llama_token> broken;
        std::vector<std::pair<llama_token, std::string>> continuing;
        std::vector<bool> textless;
    };
    std::optional<Utf8Tables> utf8_tables;
    // The vocabulary by text for the grammar probe (see GrammarProbe), made on the first reply held
    // to a grammar: the tokens with text in byte order, where each token stands in that order, how
    // far the tokens that begin with its text reach, the tokens by the length of their text, and the
    // end-of-generation tokens. Used under the generation lock.
    struct PrefixTables {
        std::vector<llama_token> by_text;
        std::vector<std::int32_t> position;  // -1: a token without text, or one that ends generation
        std::vector<std::int32_t> extent;
        std::vector<llama_token> by_length;
        std::vector<std::size_t> levels;  // where each length begins in by_length, then its end
        std::vector<llama_token> end_of_generation;
    };
    std::optional<PrefixTables> prefix_tables;
    // Whether its weights were read into the process's memory rather than mapped from the file
    // (see weights_read_into_memory).
    bool weights_in_memory = false;
    // Where it runs: "CPU" or the GPU device's name, and how many of its layers that device holds.
    std::string device = "CPU";
    int gpu_layers = 0;
    int layer_count = 0;
    const llama_vocab* vocab = nullptr;
    // The context length asked for. llama.cpp may round its cache up (to a multiple of 256); the
    // window a prompt and its reply must fit stays the one configured.
    int n_ctx = 0;
    // The tokens whose keys and values the context holds, in order from position 0: what the last
    // generation read and wrote, exactly as far as it got.
    std::vector<llama_token> cached;

    // The last exchange that ended normally, as text (its prompt as rendered, then the reply as
    // it was sent) and as the tokens that stand for that text (the prompt's, then the reply's as
    // generated); while a generation runs, or after one that did not end normally, its prompt up
    // to its last anchor token. A prompt that continues this text begins with these tokens, so the next turn
    // reads only what is new: tokenizing the reply's text anew often splits it otherwise, and
    // everything from the first difference on would be read again. Guarded by transcript_mutex,
    // since prompts are tokenized outside the generation lock.
    mutable std::mutex transcript_mutex;
    std::string transcript_text;
    std::vector<llama_token> transcript_tokens;

    // The last prompt tokenized (not continuing the transcript): its text, its tokens, and where its
    // anchor tokens stand (see anchors_of). The next prompt, which mostly begins with the same
    // text, tokenizes only what follows the last anchor the two share. Guarded by transcript_mutex.
    struct Anchor {
        std::size_t offset;  // in the text
        std::size_t index;   // in the tokens
        llama_token token;
    };
    mutable std::string memo_text;
    mutable std::vector<llama_token> memo_tokens;
    mutable std::vector<Anchor> memo_anchors;

    // The last prompt that had to leave history out: how many history messages it left out, and a
    // fingerprint of the message its kept part began with. The next turn of that conversation keeps
    // the same start while it fits, so its prompt only grows at the end and the context keeps what
    // it holds. Guarded by transcript_mutex.
    struct Cut {
        std::size_t dropped;
        std::size_t fingerprint;
    };
    mutable std::optional<Cut> last_cut;
};

class ReplyFormat {
public:
    // The chat format's parser, loaded, with reasoning taken out of the answer.
    common_chat_parser_params parser;
    // What llama.cpp's sampler needs beyond the temperature: the grammar and its triggers, the
    // tokens the parser must see spelled out, the text the prompt already opened the reply with,
    // and the reasoning budget's tags.
    common_params_sampling sampling;
    // Whether the sampling needs llama.cpp's sampler (a grammar or a reasoning budget).
    bool constrained = false;
    // Texts that end the reply besides the request's own stop texts.
    std::vector<std::string> stops;
};

namespace {

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

// Used when the model file carries no chat template, or one that llama.cpp cannot parse.
constexpr const char* kChatMlTemplate =
    "{%- for message in messages -%}"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' -}}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}";

#if defined(QUILLON_GGML_BACKEND_DL) && !defined(_WIN32)
// The directory ggml's own library was loaded from; empty when it cannot be told.
std::string ggml_library_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return std::filesystem::path(info.dli_fname).parent_path().string();
}
#endif

// llama.cpp's and ggml's first error message on this thread since it was last taken (a load runs on
// one thread), so a failed load can say why: the first names the cause, the later ones only that
// the load failed. The rest of their output is dropped.
// Kept in a plain buffer: a thread_local object with a destructor corrupts the heap when its thread
// ends in a MinGW build (the storage is freed before the destructor runs), and loads run on short-
// lived threads too.
constexpr std::size_t kFirstErrorCapacity = 1024;
thread_local char t_first_error[kFirstErrorCapacity];
thread_local std::size_t t_first_error_size = 0;
thread_local bool t_in_error = false;

void append_first_error(const char* text) {
    const std::size_t n = std::min(std::strlen(text), kFirstErrorCapacity - t_first_error_size);
    std::memcpy(t_first_error + t_first_error_size, text, n);
    t_first_error_size += n;
}

void keep_first_error(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        t_in_error = t_first_error_size == 0;
        if (t_in_error && text != nullptr) append_first_error(text);
    } else if (level == GGML_LOG_LEVEL_CONT && t_in_error) {
        if (text != nullptr) append_first_error(text);
    } else {
        t_in_error = false;
    }
}

// The first error message, trimmed, or empty; forgotten once read.
std::string take_first_error() {
    std::string message(t_first_error, t_first_error_size);
    t_first_error_size = 0;
    t_in_error = false;
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return message;
}

// The GPU device models are offloaded to: the first discrete one ggml has, else the first
// integrated one; nullptr without either.
ggml_backend_dev_t find_gpu_device() {
    ggml_backend_dev_t integrated = nullptr;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU) return dev;
        if (type == GGML_BACKEND_DEVICE_TYPE_IGPU && integrated == nullptr) integrated = dev;
    }
    return integrated;
}

// A device's name as people know it (the card's), else ggml's name for it ("Vulkan0").
std::string gpu_name(ggml_backend_dev_t dev) {
    const char* description = ggml_backend_dev_description(dev);
    if (description != nullptr && *description != '\0') return description;
    return ggml_backend_dev_name(dev);
}

// One line on the devices the back ends found, written once when they are loaded.
void log_devices() {
    if (ggml_backend_dev_t gpu = find_gpu_device()) {
        std::size_t free = 0, total = 0;
        ggml_backend_dev_memory(gpu, &free, &total);
        engine_logger()->info("GPU device: {} ({}, {} MiB of memory).", gpu_name(gpu), ggml_backend_dev_name(gpu),
                              total / (1024 * 1024));
        return;
    }
#if defined(QUILLON_GGML_BACKEND_DL)
    // The Vulkan module registers itself only when the Vulkan loader and a driver are there; with
    // them but without a usable device it registers with none.
    if (ggml_backend_reg_by_name("Vulkan") == nullptr)
        engine_logger()->info("No GPU device: the Vulkan back end is not available (no Vulkan loader or driver on "
                              "this computer); models run on the CPU.");
    else
        engine_logger()->info("No GPU device: Vulkan found no usable device; models run on the CPU.");
#else
    engine_logger()->info("No GPU device: this build has no GPU back end; models run on the CPU.");
#endif
}

}  // namespace

void init_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        // llama.cpp and ggml write diagnostics to stderr unless given a sink; the common library
        // has a logger of its own. The system's log is ours alone.
        llama_log_set(keep_first_error, nullptr);
        common_log_set_verbosity_thold(-1);
        common_log_pause(common_log_main());
#if defined(QUILLON_GGML_BACKEND_DL)
        // The portable build carries ggml's CPU back end once per instruction-set level, each a
        // library beside ggml's own; ggml loads the one that runs best on this processor. On
        // Windows they lie beside the executable, where ggml looks by itself.
#if defined(_WIN32)
        const std::string dir;
#else
        const std::string dir = ggml_library_dir();
#endif
        if (dir.empty())
            ggml_backend_load_all();
        else
            ggml_backend_load_all_from_path(dir.c_str());
#endif
        llama_backend_init();
        log_devices();
    });
}

namespace {

struct CpuThreadpoolApi {
    decltype(&ggml_threadpool_new) create = nullptr;
    decltype(&ggml_threadpool_free) destroy = nullptr;
};

// The thread-pool functions of the CPU back end. They are looked up through its registration
// rather than linked, because the portable build loads that back end at run time.
CpuThreadpoolApi cpu_threadpool_api() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) throw std::runtime_error("No CPU back end of ggml was found for this processor");
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
    CpuThreadpoolApi api;
    api.create = reinterpret_cast<decltype(&ggml_threadpool_new)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    api.destroy = reinterpret_cast<decltype(&ggml_threadpool_free)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    return api;
}

common_chat_templates_ptr make_templates(const llama_model* model) {
    for (const char* name : {static_cast<const char*>(nullptr), "tool_use"}) {
        const char* source = llama_model_chat_template(model, name);
        if (const auto problem = source ? template_source_problem(source) : std::nullopt) {
            engine_logger()->warn("The model's chat template is not used ({}); replies use ChatML.", *problem);
            return common_chat_templates_init(model, kChatMlTemplate);
        }
    }
    try {
        // With no template in the file, llama.cpp itself falls back to ChatML.
        return common_chat_templates_init(model, "");
    } catch (const std::exception&) {
        return common_chat_templates_init(model, kChatMlTemplate);
    }
}

// What llama.cpp's chat-template helper needs to render `messages`, ending where the assistant's
// reply begins.
common_chat_templates_inputs chat_inputs(const llama_vocab* vocab, const std::vector<Message>& messages) {
    common_chat_templates_inputs inputs;
    inputs.messages.reserve(messages.size());
    for (const auto& message : messages) {
        common_chat_msg msg;
        msg.role = message.role;
        msg.content = message.content;
        msg.reasoning_content = message.reasoning;
        msg.tool_call_id = message.tool_call_id;
        for (const ToolCall& call : message.tool_calls) msg.tool_calls.push_back({call.name, call.arguments, call.id});
        inputs.messages.push_back(std::move(msg));
    }
    inputs.add_generation_prompt = true;
    inputs.use_jinja = true;
    // The rendered text leaves out the beginning-of-sequence token; tokenization adds it when the
    // vocabulary asks for it.
    inputs.add_bos = llama_vocab_get_add_bos(vocab);
    inputs.add_eos = llama_vocab_get_add_eos(vocab);
    return inputs;
}

// llama.cpp's chat-template helper analyses the template at every call, to derive a parser of the
// model's replies (tool calls, reasoning) from it, before it renders the prompt: 0.3 to 19 ms per
// call by the template, measured over the templates llama.cpp ships. Quillon needs only the prompt.
// Asked for "pure content" the helper renders it straight from the template; the messages are
// prepared alike either way (a system prompt folded into the first user turn where the template has
// no system turn, and so on), so the prompt is the same unless llama.cpp handles the template in a
// way of its own. Whether it is the same for these templates is checked once, on conversations of
// the shapes Quillon sends; when it is not, or the full helper fails on them, prompts are rendered
// the full way as before.
bool renders_alike_without_analysis(const common_chat_templates* templates, const llama_vocab* vocab) {
    const std::vector<std::vector<Message>> conversations = {
        {{"system", "Answer briefly."}, {"user", "Hello there."}},
        {{"user", "Hello there."}},
        {{"system", "Answer briefly."}, {"user", "Hello there."}, {"assistant", "Hi! What can I do?"},
         {"user", "Tell me more."}},
        {{"user", "Hello there."}, {"assistant", "Hi! What can I do?"}, {"user", "Tell me more."}},
    };
    try {
        for (const auto& messages : conversations) {
            common_chat_templates_inputs inputs = chat_inputs(vocab, messages);
            const std::string full = common_chat_templates_apply(templates, inputs).prompt;
            inputs.force_pure_content = true;
            if (common_chat_templates_apply(templates, inputs).prompt != full) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// What a reasoning template's reply looks like: whether llama.cpp's analysis of the template finds
// a reasoning section in it. False when the template cannot be analysed.
bool template_thinks(const common_chat_templates* templates, const llama_vocab* vocab) {
    try {
        common_chat_templates_inputs inputs = chat_inputs(vocab, {{"user", "Hello there."}});
        inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
        const common_chat_params params = common_chat_templates_apply(templates, inputs);
        return params.supports_thinking || !params.thinking_end_tags.empty();
    } catch (const std::exception&) {
        return false;
    }
}

// A greedy sampler in a chain: a chain keeps the buffer of the vocabulary's candidates from token to
// token, where a bare sampler allocates it for every token.
llama_sampler_ptr make_greedy() {
    llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!chain) throw std::runtime_error("Failed to set up the sampler");
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
}

// The text of one token as raw bytes, written into `out` (control tokens have none).
// `special`: a control token is spelled out (the chat format's parser needs some of them).
void token_bytes(const llama_vocab* vocab, llama_token token, std::string& out, bool special = false) {
    out.resize(out.capacity() > 0 ? out.capacity() : 64);
    int32_t n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, special);
    if (n < 0) {
        out.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, special);
    }
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
}

// llama.cpp's grammars read a reply's bytes as UTF-8 leniently: a sequence of the right shape is one
// character, overlong forms, surrogates and values past U+10FFFF included. Such bytes become U+FFFD
// in the reply, one or more for each of the grammar's characters, so a document could break the
// schema it was held to (a bounded string grown past its bound, a value that is no JSON text). The
// guard sets every token that would put bytes into the reply that are not well-formed UTF-8 to
// -inf before the grammar sees the candidates. Tokens without text (control tokens) pass.
class Utf8Guard {
public:
    // `pending`: the bytes of an unfinished character the reply ends with so far.
    explicit Utf8Guard(LoadedModel& model, std::string pending = {}) : _vocab(model.vocab), _pending(std::move(pending)) {
        if (!model.utf8_tables) model.utf8_tables = tables(model.vocab);
        _tables = &*model.utf8_tables;
    }

    void restrict(llama_context* ctx) {
        if (float* logits = llama_get_logits_ith(ctx, -1)) restrict(logits);
    }

    // `logits`: one for each token of the vocabulary.
    void restrict(float* logits) {
        if (_pending.empty()) {
            for (const llama_token token : _tables->broken) logits[token] = -INFINITY;
            return;
        }
        // Inside a character: only a token that goes on with it, or one without text.
        const auto n_vocab = static_cast<std::size_t>(llama_vocab_n_tokens(_vocab));
        _kept.clear();
        for (const auto& [token, bytes] : _tables->continuing)
            if (well_formed(_pending + bytes)) _kept.emplace_back(token, logits[token]);
        for (std::size_t token = 0; token < n_vocab; ++token)
            if (!_tables->textless[token]) logits[token] = -INFINITY;
        for (const auto& [token, logit] : _kept) logits[token] = logit;
    }

    void accept(llama_token token) {
        token_bytes(_vocab, token, _bytes);
        _pending += _bytes;
        _pending.erase(0, text::complete_prefix_length(_pending));
    }

private:
    // Whether these bytes, of which the end may be an unfinished character, hold no byte that
    // becomes U+FFFD.
    static bool well_formed(std::string_view bytes) {
        return text::is_valid_utf8(bytes.substr(0, text::complete_prefix_length(bytes)));
    }

    static LoadedModel::Utf8Tables tables(const llama_vocab* vocab) {
        LoadedModel::Utf8Tables out;
        std::string bytes;
        const llama_token n_vocab = llama_vocab_n_tokens(vocab);
        out.textless.assign(static_cast<std::size_t>(std::max(n_vocab, 0)), false);
        for (llama_token token = 0; token < n_vocab; ++token) {
            token_bytes(vocab, token, bytes);
            if (bytes.empty()) {
                out.textless[static_cast<std::size_t>(token)] = true;
                continue;
            }
            if ((static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) out.continuing.emplace_back(token, bytes);
            if (!well_formed(bytes)) out.broken.push_back(token);
        }
        return out;
    }

    const llama_vocab* _vocab;
    std::string _pending;
    const LoadedModel::Utf8Tables* _tables = nullptr;
    std::string _bytes;
    std::vector<std::pair<llama_token, float>> _kept;
};

// llama.cpp's sampler picks a token by its chain first and checks it against the grammar; when the
// grammar refuses it, the grammar is applied to the whole vocabulary and the chain picks again. A
// model that seldom picks an allowed token (a grammar that allows few, a model that does not follow
// it) pays that pass over the vocabulary at nearly every token. The probe keeps a copy of the
// grammar in step with the sampler's and finds, before each pick, as many allowed tokens as the
// chain can choose among (one when greedy, top-k otherwise) at a fraction of that cost: first among
// the likeliest candidates; where those are refused, over the vocabulary by text, where a token the
// grammar refuses rules out every token that begins with its text (a grammar that cannot go on
// after "ab" cannot after "abc" either), so a few hundred tokens decide for the whole vocabulary.
// The refused tokens that rank above the chain's choices are set to -inf, the value the grammar
// would have given them, so the chain picks among the same tokens as after a pass over the whole
// vocabulary (the pick of grammar-first sampling, seed for seed), and its pick passes llama.cpp's
// check at once; that check stays in force behind it.
// Only for a grammar that holds from the first token with nothing else before the chain that
// changes the candidates' order (no reasoning budget, repetition penalties or the like).
std::atomic<bool> g_grammar_probe{true};
std::atomic<std::uint64_t> g_grammar_probe_narrowed{0};

class GrammarProbe {
public:
    static std::unique_ptr<GrammarProbe> make(LoadedModel& model, const common_params_sampling& params) {
        const llama_vocab* vocab = model.vocab;
        const std::string& grammar = common_grammar_value(params.grammar);
        const bool penalties = params.penalty_last_n != 0 &&
                               (params.penalty_repeat != 1.0f || params.penalty_freq != 0.0f ||
                                params.penalty_present != 0.0f);
        const bool reorders = penalties || params.dry_multiplier != 0.0f || params.top_n_sigma > 0.0f ||
                              params.mirostat != 0 || params.dynatemp_range > 0.0f;
        const bool budget = params.reasoning_budget_tokens >= 0 || params.reasoning_control;
        const int choices = params.temp <= 0.0f ? 1 : params.top_k;
        if (!g_grammar_probe.load() || grammar.empty() || params.grammar_lazy || budget || reorders || choices <= 0)
            return nullptr;
        if (grammar.starts_with("%llguidance")) return nullptr;
        llama_sampler_ptr sampler(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
        if (!sampler) return nullptr;
        auto probe = std::unique_ptr<GrammarProbe>(new GrammarProbe(model, std::move(sampler), choices));
        // What the template already opened the reply with, as llama.cpp's sampler feeds it to its
        // grammar.
        if (!params.generation_prompt.empty() && common_grammar_needs_prefill(params.grammar)) {
            const std::vector<llama_token> tokens = common_tokenize(vocab, params.generation_prompt, false, true);
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const std::string piece = common_token_to_piece(vocab, tokens[i], true);
                if (i == 0 && !piece.empty() && std::isspace(static_cast<unsigned char>(piece[0])) &&
                    !std::isspace(static_cast<unsigned char>(params.generation_prompt[0])))
                    continue;
                llama_sampler_accept(probe->_grammar.get(), tokens[i]);
            }
        }
        return probe;
    }

    // Sets the refused tokens that rank above the chain's choices to -inf in the context's logits of
    // the last position.
    void narrow(llama_context* ctx) {
        float* logits = llama_get_logits_ith(ctx, -1);
        if (logits == nullptr) return;
        _logits = logits;
        if (!narrow_among_likeliest()) narrow_by_text();
    }

    void accept(llama_token token) { llama_sampler_accept(_grammar.get(), token); }

private:
    GrammarProbe(LoadedModel& model, llama_sampler_ptr grammar, int choices)
        : _vocab(model.vocab), _grammar(std::move(grammar)), _choices(choices) {
        if (!model.prefix_tables) model.prefix_tables = tables(model.vocab);
        _tables = &*model.prefix_tables;
        int32_t n_suppressed = 0;
        const llama_token* suppressed = llama_vocab_get_suppress_tokens(_vocab, &n_suppressed);
        _suppressed.assign(static_cast<std::size_t>(llama_vocab_n_tokens(_vocab)), false);
        for (int32_t i = 0; i < n_suppressed; ++i) _suppressed[static_cast<std::size_t>(suppressed[i])] = true;
    }

    // Candidates in one strict order: the likelier first, the lower id first among equals.
    bool before(llama_token a, llama_token b) const {
        return _logits[a] > _logits[b] || (_logits[a] == _logits[b] && a < b);
    }

    // The likeliest candidates (a few times the chain's choices): when enough of them are allowed,
    // the refused ones among them are set aside and that is all.
    bool narrow_among_likeliest() {
        const auto n_vocab = static_cast<llama_token>(llama_vocab_n_tokens(_vocab));
        const std::size_t wanted = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(_choices));
        const auto worse = [this](const llama_token_data& a, const llama_token_data& b) { return before(a.id, b.id); };
        _candidates.clear();
        for (llama_token id = 0; id < n_vocab; ++id) {
            if (_logits[id] == -INFINITY) continue;
            if (_candidates.size() < wanted) {
                _candidates.push_back({id, _logits[id], 0.0f});
                std::push_heap(_candidates.begin(), _candidates.end(), worse);
            } else if (before(id, _candidates.front().id)) {
                std::pop_heap(_candidates.begin(), _candidates.end(), worse);
                _candidates.back() = {id, _logits[id], 0.0f};
                std::push_heap(_candidates.begin(), _candidates.end(), worse);
            }
        }
        std::sort_heap(_candidates.begin(), _candidates.end(), worse);
        const bool all = _candidates.size() < wanted;  // every candidate with a chance is here
        llama_token_data_array array{_candidates.data(), _candidates.size(), -1, true};
        llama_sampler_apply(_grammar.get(), &array);
        _refused.clear();
        int found = 0;
        for (const llama_token_data& candidate : _candidates) {
            if (_suppressed[static_cast<std::size_t>(candidate.id)]) continue;
            if (candidate.logit == -INFINITY) {
                _refused.push_back(candidate.id);
            } else if (++found == _choices) {
                break;
            }
        }
        if (found < _choices && !all) return false;
        for (const llama_token token : _refused) _logits[token] = -INFINITY;
        if (!_refused.empty()) g_grammar_probe_narrowed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Every allowed token, found over the vocabulary by text: the tokens of one length at a time,
    // shortest first, each batch through the grammar at once; a refused token rules out the tokens
    // that begin with its text.
    void narrow_by_text() {
        const LoadedModel::PrefixTables& t = *_tables;
        const auto n_vocab = static_cast<std::size_t>(llama_vocab_n_tokens(_vocab));
        _ruled_out.assign(t.by_text.size(), 0);
        _allowed.assign(n_vocab, 0);
        _found.clear();
        const auto check = [this] {
            llama_token_data_array array{_batch.data(), _batch.size(), -1, false};
            llama_sampler_apply(_grammar.get(), &array);
        };
        _batch.clear();
        for (const llama_token token : t.end_of_generation) _batch.push_back({token, _logits[token], 0.0f});
        check();
        for (const llama_token_data& c : _batch)
            if (c.logit != -INFINITY) allow(c.id);
        for (std::size_t level = 0; level + 1 < t.levels.size(); ++level) {
            // One length: the tokens no shorter refused token rules out.
            _batch.clear();
            for (std::size_t j = t.levels[level]; j < t.levels[level + 1]; ++j) {
                const llama_token token = t.by_length[j];
                if (_ruled_out[static_cast<std::size_t>(t.position[static_cast<std::size_t>(token)])]) continue;
                _batch.push_back({token, _logits[token], 0.0f});
            }
            if (_batch.empty()) continue;
            check();
            for (const llama_token_data& c : _batch) {
                const auto at = static_cast<std::size_t>(t.position[static_cast<std::size_t>(c.id)]);
                if (c.logit == -INFINITY) {
                    std::fill(_ruled_out.begin() + static_cast<std::ptrdiff_t>(at),
                              _ruled_out.begin() + t.extent[static_cast<std::size_t>(c.id)], 1);
                } else {
                    allow(c.id);
                }
            }
        }
        // The chain's choices: the first allowed ones in order. Every token that ranks above the last
        // of them and is not allowed is set aside (every one that is not allowed, when fewer are).
        const bool few = _found.size() <= static_cast<std::size_t>(_choices);
        if (!few) {
            std::nth_element(_found.begin(), _found.begin() + (_choices - 1), _found.end(),
                             [this](llama_token a, llama_token b) { return before(a, b); });
        }
        const llama_token last = few ? -1 : _found[static_cast<std::size_t>(_choices - 1)];
        bool narrowed = false;
        for (std::size_t id = 0; id < n_vocab; ++id) {
            const auto token = static_cast<llama_token>(id);
            if (_allowed[id] || _logits[token] == -INFINITY || (!few && !before(token, last))) continue;
            _logits[token] = -INFINITY;
            narrowed = true;
        }
        if (narrowed) g_grammar_probe_narrowed.fetch_add(1, std::memory_order_relaxed);
    }

    void allow(llama_token token) {
        if (_suppressed[static_cast<std::size_t>(token)] || _logits[token] == -INFINITY) return;
        _allowed[static_cast<std::size_t>(token)] = 1;
        _found.push_back(token);
    }

    static LoadedModel::PrefixTables tables(const llama_vocab* vocab) {
        LoadedModel::PrefixTables out;
        const llama_token n_vocab = llama_vocab_n_tokens(vocab);
        std::vector<std::string> texts(static_cast<std::size_t>(std::max(n_vocab, 0)));
        out.position.assign(texts.size(), -1);
        out.extent.assign(texts.size(), 0);
        for (llama_token token = 0; token < n_vocab; ++token) {
            // The text llama.cpp's grammar reads: control tokens spelled out.
            std::string& text = texts[static_cast<std::size_t>(token)];
            text = common_token_to_piece(vocab, token, true);
            if (llama_vocab_is_eog(vocab, token)) {
                out.end_of_generation.push_back(token);
            } else if (!text.empty() && text[0] != '\0') {
                out.by_text.push_back(token);
            }
        }
        std::sort(out.by_text.begin(), out.by_text.end(), [&](llama_token a, llama_token b) {
            return texts[static_cast<std::size_t>(a)] < texts[static_cast<std::size_t>(b)];
        });
        // Tokens that begin with a text follow it directly in byte order: a stack of the texts still
        // open closes each one at the first token that does not begin with it.
        std::vector<llama_token> open;
        for (std::size_t i = 0; i <= out.by_text.size(); ++i) {
            const std::string* text = i < out.by_text.size() ? &texts[static_cast<std::size_t>(out.by_text[i])] : nullptr;
            while (!open.empty() && (text == nullptr || !text->starts_with(texts[static_cast<std::size_t>(open.back())]))) {
                out.extent[static_cast<std::size_t>(open.back())] = static_cast<std::int32_t>(i);
                open.pop_back();
            }
            if (text == nullptr) break;
            out.position[static_cast<std::size_t>(out.by_text[i])] = static_cast<std::int32_t>(i);
            open.push_back(out.by_text[i]);
        }
        out.by_length = out.by_text;
        const auto length = [&](llama_token token) { return texts[static_cast<std::size_t>(token)].size(); };
        std::stable_sort(out.by_length.begin(), out.by_length.end(),
                         [&](llama_token a, llama_token b) { return length(a) < length(b); });
        for (std::size_t i = 0; i < out.by_length.size(); ++i)
            if (i == 0 || length(out.by_length[i]) != length(out.by_length[i - 1])) out.levels.push_back(i);
        out.levels.push_back(out.by_length.size());
        return out;
    }

    const llama_vocab* _vocab;
    llama_sampler_ptr _grammar;
    int _choices;
    const LoadedModel::PrefixTables* _tables = nullptr;
    std::vector<bool> _suppressed;
    float* _logits = nullptr;
    std::vector<llama_token_data> _candidates;
    std::vector<llama_token_data> _batch;
    std::vector<llama_token> _refused;
    std::vector<std::uint8_t> _ruled_out;
    std::vector<std::uint8_t> _allowed;
    std::vector<llama_token> _found;
};

// The sampler of one generation. Greedy sampling is what every chain of llama.cpp's defaults
// reduces to at temperature 0 (the repetition penalties are off by default), so that case skips
// the chain and its per-token sorting of the whole vocabulary.
class Sampler {
public:
    // Greedy when the temperature is 0 or less (the model's greedy chain), else the model's kept
    // chain when it was made with the same settings, or a new one that the model keeps.
    // With a format that constrains the reply (a grammar, a reasoning budget): llama.cpp's sampler
    // made for this generation alone, with the format's constraints.
    Sampler(LoadedModel& model, const SamplingOptions& options, const ReplyFormat* format) {
        if (format != nullptr && format->constrained) {
            common_params_sampling params = format->sampling;
            params.temp = static_cast<float>(std::max(options.temperature, 0.0));
            if (options.top_p) params.top_p = static_cast<float>(*options.top_p);
            if (options.seed) params.seed = *options.seed;
            _own.reset(common_sampler_init(model.model.get(), params));
            if (!_own) throw std::runtime_error("Failed to set up the sampler with the reply's grammar");
            _chain = _own.get();
            if (!common_grammar_value(params.grammar).empty()) _utf8 = std::make_unique<Utf8Guard>(model);
            _probe = GrammarProbe::make(model, params);
            _grammar_first = !g_grammar_probe.load();
            return;
        }
        if (options.temperature <= 0.0) {
            _greedy = model.greedy.get();
            llama_sampler_reset(_greedy);
            return;
        }
        common_params_sampling params;
        params.temp = static_cast<float>(options.temperature);
        if (options.top_p) params.top_p = static_cast<float>(*options.top_p);
        if (options.seed) params.seed = *options.seed;
        const LoadedModel::ChainSettings settings{params.temp, params.top_p, params.seed};
        if (model.chain && model.chain_settings == settings) {
            common_sampler_reset(model.chain.get());
        } else {
            model.chain.reset(common_sampler_init(model.model.get(), params));
            if (!model.chain) throw std::runtime_error("Failed to set up the sampler");
            model.chain_settings = settings;
        }
        _chain = model.chain.get();
    }

    llama_token sample(llama_context* ctx) {
        if (_greedy) return llama_sampler_sample(_greedy, ctx, -1);
        if (_utf8) _utf8->restrict(ctx);
        if (_probe) _probe->narrow(ctx);
        const llama_token token = common_sampler_sample(_chain, ctx, -1, _grammar_first);
        common_sampler_accept(_chain, token, true);
        if (_utf8) _utf8->accept(token);
        if (_probe) _probe->accept(token);
        return token;
    }

private:
    std::unique_ptr<Utf8Guard> _utf8;
    std::unique_ptr<GrammarProbe> _probe;
    bool _grammar_first = false;
    llama_sampler* _greedy = nullptr;
    common_sampler* _chain = nullptr;
    common_sampler_ptr _own;
};

std::atomic<int> g_decode_steps_before_failure{-1};
std::mutex g_script_mutex;
std::optional<std::string> g_script;  // the reply tests make the next generations produce
std::atomic<std::uint64_t> g_tokenized_chars{0};
std::atomic<bool> g_fail_gpu_load{false};
std::mutex g_memory_for_testing_mutex;
std::optional<std::uint64_t> g_memory_for_testing;  // empty: what the system reports

void decode(llama_context* ctx, llama_token* tokens, int32_t count) {
    if (g_decode_steps_before_failure.load(std::memory_order_relaxed) >= 0 &&
        g_decode_steps_before_failure.fetch_sub(1) == 0)
        throw std::runtime_error("llama_decode failed (a failure made by a test)");
    const int32_t status = llama_decode(ctx, llama_batch_get_one(tokens, count));
    if (status != 0) throw std::runtime_error("llama_decode failed with status " + std::to_string(status));
}

bool stop_requested(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }


// Room a reply must have beside its prompt: its own limit, but never more than a quarter of the
// context, so a long limit does not push the whole conversation out.
int reply_room(int n_ctx, int max_tokens) {
    const int quarter = std::max(1, n_ctx / 4);
    return max_tokens > 0 ? std::min(max_tokens, quarter) : quarter;
}

// Makes the context hold exactly the first `keep` tokens of model.cached; everything after them goes.
// Returns how many it holds (0 when the memory cannot drop a tail, as recurrent models' cannot).
std::size_t keep_prefix(LoadedModel& model, std::size_t keep) {
    llama_memory_t memory = llama_get_memory(model.context.get());
    if (keep > 0 && llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1)) {
        model.cached.resize(keep);
        return keep;
    }
    llama_memory_clear(memory, true);
    model.cached.clear();
    return 0;
}

}  // namespace

void script_reply_for_testing(std::optional<std::string> text) {
    const std::lock_guard lock(g_script_mutex);
    g_script = std::move(text);
}

bool prompt_reuse_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUILLON_PROMPT_REUSE");
        return value == nullptr || std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

int context_length(const LoadedModel& model) { return model.n_ctx; }

namespace {

bool is_special_token(const llama_vocab* vocab, llama_token token) {
    return (llama_vocab_get_attr(vocab, token) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED)) != 0;
}

// A token the tokenizer can only have taken from the text as it stands: a control or user-defined
// token spelled in printable ASCII without spaces. The tokenizer first cuts the text at every
// special token it spells, then tokenizes the pieces between them one by one; with SentencePiece and
// byte-level BPE vocabularies (see has_anchors) the pieces' own tokens never spell such a token: its
// text would have been cut out of them, and those tokenizers change nothing of the text but spaces
// (and bytes outside printable ASCII). So each of these tokens stands for the next place its text
// occurs, and everything before it is tokenized exactly as in the whole text.
bool is_anchor_token(const llama_vocab* vocab, llama_token token) {
    if (!is_special_token(vocab, token) || (llama_vocab_get_attr(vocab, token) & LLAMA_TOKEN_ATTR_UNKNOWN) != 0)
        return false;
    const char* text = llama_vocab_get_text(vocab, token);
    if (text == nullptr || *text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~') return false;
    return true;
}

// Vocabularies whose tokenizers normalize text (WordPiece, Unigram) may spell a special token from
// other characters; they are tokenized whole. So are those that add an end-of-sequence token, which
// would sit inside the kept tokens.
bool has_anchors(const llama_vocab* vocab) {
    const enum llama_vocab_type type = llama_vocab_type(vocab);
    return (type == LLAMA_VOCAB_TYPE_SPM || type == LLAMA_VOCAB_TYPE_BPE) && !llama_vocab_get_add_eos(vocab);
}

// Where the anchor tokens of `tokens` (the whole tokenization of `text`) stand in the text. The
// beginning-of-sequence token the tokenizer adds is not in the text and is skipped. Stops at the
// first anchor whose text cannot be found, so every anchor listed is certain.
std::vector<LoadedModel::Anchor> anchors_of(const llama_vocab* vocab, const std::string& text,
                                            const std::vector<llama_token>& tokens) {
    std::vector<LoadedModel::Anchor> anchors;
    std::size_t i = 0, cursor = 0;
    if (!tokens.empty() && llama_vocab_get_add_bos(vocab) && tokens[0] == llama_vocab_bos(vocab)) i = 1;
    for (; i < tokens.size(); ++i) {
        if (!is_anchor_token(vocab, tokens[i])) continue;
        const std::string_view spelled = llama_vocab_get_text(vocab, tokens[i]);
        const std::size_t at = text.find(spelled, cursor);
        if (at == std::string::npos) break;
        anchors.push_back({at, i, tokens[i]});
        cursor = at + spelled.size();
    }
    return anchors;
}

// `text` in tokens, special tokens spelled in it included; `whole`: as a text of its own, with the
// beginning-of-sequence token where the vocabulary asks for one.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool whole) {
    g_tokenized_chars.fetch_add(text.size(), std::memory_order_relaxed);
    return common_tokenize(vocab, text, whole, true);
}

// The tokens of a rendered prompt:
// - the last exchange's own tokens when the prompt continues it with a special token, or it ends
//   with an anchor token (the tokenizer splits text at special tokens, so the rest comes out as it
//   would in the whole);
// - else the last prompt's tokens up to the last anchor token the two texts share, then the rest
//   of the text tokenized from that anchor on: the same tokens as the whole text gives, for a
//   fraction of the work (a conversation's prompt grows by a turn at a time);
// - else the whole text tokenized.
std::vector<llama_token> tokenize_text(const LoadedModel& model, const std::string& text) {
    if (!prompt_reuse_enabled()) return tokenize(model.vocab, text, true);
    std::vector<llama_token> prefix;
    std::size_t from = 0;
    llama_token anchor = LLAMA_TOKEN_NULL;
    {
        std::lock_guard lock(model.transcript_mutex);
        const std::string& done = model.transcript_text;
        if (!done.empty() && text.size() > done.size() && text.compare(0, done.size(), done) == 0) {
            std::vector<llama_token> rest = tokenize(model.vocab, text.substr(done.size()), false);
            if (!rest.empty() && (is_special_token(model.vocab, rest.front()) ||
                                  (!model.transcript_tokens.empty() &&
                                   is_anchor_token(model.vocab, model.transcript_tokens.back())))) {
                std::vector<llama_token> tokens = model.transcript_tokens;
                tokens.insert(tokens.end(), rest.begin(), rest.end());
                return tokens;
            }
        }
        if (has_anchors(model.vocab)) {
            const std::string& memo = model.memo_text;
            const std::size_t shared = static_cast<std::size_t>(
                std::mismatch(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), memo.size())),
                              memo.begin())
                    .first -
                text.begin());
            for (auto it = model.memo_anchors.rbegin(); it != model.memo_anchors.rend(); ++it) {
                if (it->offset + std::strlen(llama_vocab_get_text(model.vocab, it->token)) > shared) continue;
                prefix.assign(model.memo_tokens.begin(), model.memo_tokens.begin() + static_cast<std::ptrdiff_t>(it->index));
                from = it->offset;
                anchor = it->token;
                break;
            }
        }
    }
    std::vector<llama_token> tokens;
    if (anchor != LLAMA_TOKEN_NULL) {
        std::vector<llama_token> rest = tokenize(model.vocab, text.substr(from), false);
        // The rest starts with the anchor unless a longer special token spelled from the same place
        // took its text.
        if (!rest.empty() && rest.front() == anchor) {
            tokens = std::move(prefix);
            tokens.insert(tokens.end(), rest.begin(), rest.end());
        }
    }
    if (tokens.empty()) tokens = tokenize(model.vocab, text, true);
    std::vector<LoadedModel::Anchor> anchors;
    if (has_anchors(model.vocab)) anchors = anchors_of(model.vocab, text, tokens);
    std::lock_guard lock(model.transcript_mutex);
    model.memo_text = text;
    model.memo_tokens = tokens;
    model.memo_anchors = std::move(anchors);
    return tokens;
}

void set_transcript(LoadedModel& model, std::string text, std::vector<llama_token> tokens) {
    std::lock_guard lock(model.transcript_mutex);
    model.transcript_text = std::move(text);
    model.transcript_tokens = std::move(tokens);
}

// Makes the prompt, up to its last anchor token, the transcript until its exchange ends normally:
// when it does not (a stop text cut the reply, a byte was replaced, the reply was stopped), the next
// turn still starts with these tokens and reads only the reply and what follows it again.
void keep_prompt_as_transcript(LoadedModel& model, const std::string& text, const std::vector<llama_token>& tokens) {
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (!is_anchor_token(model.vocab, tokens[i])) continue;
        const std::string_view spelled = llama_vocab_get_text(model.vocab, tokens[i]);
        const std::size_t at = text.rfind(spelled);
        if (at == std::string::npos) break;
        set_transcript(model, text.substr(0, at + spelled.size()),
                       {tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1});
        return;
    }
    set_transcript(model, {}, {});
}

}  // namespace

std::vector<std::int32_t> tokenize_prompt(const LoadedModel& model, const std::vector<Message>& messages) {
    return tokenize_text(model, format_prompt(model, messages));
}

void probe_grammar_for_testing(bool enabled) { g_grammar_probe.store(enabled); }

std::set<std::string> texts_refused_for_testing(LoadedModel& model, const std::string& pending) {
    std::vector<float> logits(static_cast<std::size_t>(llama_vocab_n_tokens(model.vocab)), 0.0f);
    Utf8Guard(model, pending).restrict(logits.data());
    std::set<std::string> refused;
    std::string bytes;
    for (std::size_t token = 0; token < logits.size(); ++token) {
        if (logits[token] != -INFINITY) continue;
        token_bytes(model.vocab, static_cast<llama_token>(token), bytes);
        refused.insert(bytes);
    }
    return refused;
}

std::uint64_t grammar_probe_narrowed() { return g_grammar_probe_narrowed.load(); }

void fail_decode_after_for_testing(int steps) { g_decode_steps_before_failure.store(steps); }

std::uint64_t tokenized_chars() { return g_tokenized_chars.load(std::memory_order_relaxed); }

void fail_gpu_load_for_testing(bool fail) { g_fail_gpu_load.store(fail); }

void set_available_memory_for_testing(std::optional<std::uint64_t> bytes) {
    const std::lock_guard lock(g_memory_for_testing_mutex);
    g_memory_for_testing = bytes;
}

namespace {

// Where one attempt at loading a model puts its layers.
struct Placement {
    ggml_backend_dev_t device = nullptr;  // the GPU device; nullptr: the CPU (or a test's stand-in)
    bool gpu = false;
    std::string name = "CPU";
    int n_gpu_layers = 0;  // negative: all
};

// What llama.cpp said about a failure on the GPU, as " (...)" for the warning; nothing on the CPU,
// whose failures keep their plain message.
std::string reason_on_gpu(const Placement& placement) {
    const std::string why = take_first_error();
    return placement.gpu && !why.empty() ? " (" + why + ")" : "";
}

// Whether a model on the CPU has its weights read into the process's own memory instead of mapped
// from the file, as llama.cpp does by default. Mapped weights are file pages of the system's cache,
// and the first steps after a pause (every turn of a conversation, as its user reads and types)
// read them markedly slower than the same weights in the process's memory: on Linux, a 71-token
// prompt of a 121 MB model took 47-50 ms mapped and 33-36 ms read, with 1 s between prompts (the
// same 23 ms either way back to back). Read only when the file takes at most half of the memory
// available, so that a model near the size of the memory still loads (mapped, it is paged from the
// file) and its context and the rest of the system keep their room; when the available memory is
// unknown, mapped as before.
bool weights_read_into_memory(const std::filesystem::path& path) {
    std::optional<std::uint64_t> available;
    {
        const std::lock_guard lock(g_memory_for_testing_mutex);
        available = g_memory_for_testing;
    }
    if (!available) available = platform::available_memory();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return available && !error && size <= *available / 2;
}

// A first step of the model, forgotten at once, as llama.cpp's own server takes after a load: a
// prompt of two tokens, then one more token, so both kinds of step a reply takes are set up (buffers
// touched, threads started, weights brought in) before a person's first message arrives, which
// otherwise pays for it (0.36 s of 0.42 s for a 518 MB model on two cores).
void warm_up(LoadedModel& loaded) {
    if (llama_model_has_encoder(loaded.model.get()) || !llama_model_has_decoder(loaded.model.get())) return;
    std::vector<llama_token> tokens;
    for (llama_token token : {llama_vocab_bos(loaded.vocab), llama_vocab_eos(loaded.vocab)})
        if (token != LLAMA_TOKEN_NULL) tokens.push_back(token);
    if (tokens.empty()) tokens.push_back(0);
    llama_context* ctx = loaded.context.get();
    if (llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) == 0)
        llama_decode(ctx, llama_batch_get_one(tokens.data(), 1));
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_synchronize(ctx);
}

// Loads the model and its context as `placement` says. Throws std::runtime_error when llama.cpp
// cannot load the file or create the context there.
std::shared_ptr<LoadedModel> load_on(const std::filesystem::path& path, int n_ctx, int n_threads,
                                     const Placement& placement) {
    const CpuThreadpoolApi threadpool_api = cpu_threadpool_api();
    auto loaded = std::make_shared<LoadedModel>();

    llama_model_params model_params = llama_model_default_params();
    // The device list is read during the load only. An empty one keeps every layer on the CPU.
    ggml_backend_dev_t devices[2] = {placement.device, nullptr};
    model_params.devices = devices;
    model_params.n_gpu_layers = placement.gpu ? placement.n_gpu_layers : 0;
    loaded->weights_in_memory = !placement.gpu && weights_read_into_memory(path);
    if (loaded->weights_in_memory) model_params.load_mode = LLAMA_LOAD_MODE_NONE;
    take_first_error();
    loaded->model.reset(llama_model_load_from_file(paths::utf8_path(path).c_str(), model_params));
    if (!loaded->model) {
        throw std::runtime_error("Failed to load model from file: " + paths::utf8_path(path) + reason_on_gpu(placement));
    }
    if (placement.gpu && g_fail_gpu_load.load())
        throw std::runtime_error("out of device memory (a failure made by a test)");
    loaded->vocab = llama_model_get_vocab(loaded->model.get());

    // llama.cpp counts the output layer as one more layer, and offloads the last layers first.
    loaded->layer_count = llama_model_n_layer(loaded->model.get()) + 1;
    if (placement.gpu) {
        loaded->device = placement.name;
        loaded->gpu_layers = placement.n_gpu_layers < 0 ? loaded->layer_count
                                                        : std::min(placement.n_gpu_layers, loaded->layer_count);
    }

    // A context longer than the model was trained for gives no more usable room, only nonsense
    // past the trained length, and costs memory.
    const int trained = llama_model_n_ctx_train(loaded->model.get());
    if (trained > 0 && n_ctx > trained) {
        engine_logger()->info("N_CTX {} is more than the {} tokens {} was trained for; using {}.", n_ctx, trained,
                              paths::utf8_path(path.filename()), trained);
        n_ctx = trained;
    }

    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = static_cast<uint32_t>(std::max(n_ctx, 0));
    if (n_threads > 0) {
        context_params.n_threads = n_threads;
        context_params.n_threads_batch = n_threads;
    }
    context_params.no_perf = true;
    take_first_error();
    loaded->context.reset(llama_init_from_model(loaded->model.get(), context_params));
    if (!loaded->context) {
        throw std::runtime_error("Failed to create a context of " + std::to_string(n_ctx) + " tokens for " +
                                 paths::utf8_path(path) + reason_on_gpu(placement));
    }

    // The compute threads sleep between steps instead of spinning: a streamed reply hands every
    // piece to another thread (the HTTP worker), which must get a core at once, also when the
    // compute threads take all of them.
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(static_cast<int>(llama_n_threads(loaded->context.get())));
    pool_params.poll = 0;
    if (threadpool_api.create && threadpool_api.destroy)
        loaded->threadpool = {threadpool_api.create(&pool_params), threadpool_api.destroy};
    if (loaded->threadpool) llama_attach_threadpool(loaded->context.get(), loaded->threadpool.get(), loaded->threadpool.get());

    const int allocated = static_cast<int>(llama_n_ctx(loaded->context.get()));
    loaded->n_ctx = n_ctx > 0 ? std::min(n_ctx, allocated) : allocated;
    loaded->templates = make_templates(loaded->model.get());
    loaded->thinking = template_thinks(loaded->templates.get(), loaded->vocab);
    // A thinking model's replies are always taken apart, which needs the analysis of its template.
    loaded->render_directly =
        !loaded->thinking && renders_alike_without_analysis(loaded->templates.get(), loaded->vocab);
    loaded->greedy = make_greedy();
    warm_up(*loaded);
    return loaded;
}

}  // namespace

std::shared_ptr<LoadedModel> load_model(const std::filesystem::path& path, int n_ctx, int n_threads,
                                        int n_gpu_layers) {
    init_backend();
    const std::string file = paths::utf8_path(path.filename());
    std::string cpu_reason;
    if (n_gpu_layers == 0) {
        cpu_reason = "N_GPU_LAYERS is 0";
    } else {
        Placement gpu;
        gpu.device = find_gpu_device();
        gpu.gpu = gpu.device != nullptr || g_fail_gpu_load.load();
        gpu.name = gpu.device != nullptr ? gpu_name(gpu.device) : "a test's stand-in GPU";
        gpu.n_gpu_layers = n_gpu_layers;
        if (!gpu.gpu) {
            cpu_reason = "no GPU device";
        } else {
            try {
                auto loaded = load_on(path, n_ctx, n_threads, gpu);
                engine_logger()->info("{} runs on GPU device {} ({}): {} of {} layers offloaded.", file, loaded->device,
                                      gpu.device != nullptr ? ggml_backend_dev_name(gpu.device) : "none",
                                      loaded->gpu_layers, loaded->layer_count);
                return loaded;
            } catch (const std::exception& e) {
                // Everything the attempt took on the device is freed by now.
                engine_logger()->warn("Loading {} on GPU device {} failed ({}); loading it on the CPU instead.", file,
                                      gpu.name, e.what());
                cpu_reason = "the GPU device failed";
            }
        }
    }
    auto loaded = load_on(path, n_ctx, n_threads, Placement{});
    engine_logger()->info("{} runs on the CPU ({}): 0 of {} layers offloaded, weights {}.", file, cpu_reason,
                          loaded->layer_count, loaded->weights_in_memory ? "read into memory" : "mapped from the file");
    return loaded;
}

std::string device_name(const LoadedModel& model) { return model.device; }
int gpu_layers(const LoadedModel& model) { return model.gpu_layers; }
int layer_count(const LoadedModel& model) { return model.layer_count; }

bool renders_prompt_directly(const LoadedModel& model) { return model.render_directly; }

bool weights_in_memory(const LoadedModel& model) { return model.weights_in_memory; }

bool supports_thinking(const LoadedModel& model) { return model.thinking; }

std::string format_prompt(const LoadedModel& model, const std::vector<Message>& messages) {
    return render_chat(model, messages, {}).text;
}

namespace {

// The tokens of each text that is a single token of the vocabulary.
std::set<llama_token> single_tokens(const llama_vocab* vocab, const std::vector<std::string>& texts) {
    std::set<llama_token> tokens;
    for (const std::string& text : texts) {
        const std::vector<llama_token> ids = common_tokenize(vocab, text, false, true);
        if (ids.size() == 1) tokens.insert(ids.front());
    }
    return tokens;
}

// llama.cpp's grammars let a model write free text before a required call or a schema's document
// (a preamble, repeated reasoning blocks); a reply held to a call or a document is the call or the
// document, after at most one reasoning block. The grammar's root rule is narrowed so: optional
// free text (`until-N?`) goes, and repeated preamble messages become at most one reasoning block.
// A root of another shape stays as llama.cpp made it.
std::string without_preamble(std::string grammar) {
    static const std::regex free_text(R"( until-\d+\?)");
    static const std::regex messages(R"(\(start (any|analysis)\)\*)");
    const std::size_t begin = grammar.starts_with("root ::=") ? 0 : grammar.find("\nroot ::=");
    if (begin == std::string::npos) return grammar;
    const std::size_t end = std::min(grammar.find('\n', begin + 1), grammar.size());
    std::string root = grammar.substr(begin, end - begin);
    root = std::regex_replace(root, free_text, "");
    root = std::regex_replace(root, messages, "(start analysis)?");
    return grammar.replace(begin, end - begin, root);
}

// Some of llama.cpp's formats take calls one after another whatever the request says; a request for
// one call at a time gets a grammar that takes one.
std::string one_call(std::string grammar) {
    static const std::regex repeated_calls(R"((^|\n)tool-calls ::= \(tool-call space\)\+(\n|$))");
    return std::regex_replace(grammar, repeated_calls, "$1tool-calls ::= tool-call space$2");
}

// What llama.cpp's sampler needs from the rendered chat: the grammar (lazy where the format starts
// it at a trigger; a trigger word that is one token the parser needs becomes that token), the
// tokens to spell out, and the reasoning budget.
ReplyFormat make_format(const LoadedModel& model, const common_chat_params& params, const ChatOptions& chat) {
    ReplyFormat format;
    format.parser = common_chat_parser_params(params);
    format.parser.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    format.parser.parse_tool_calls = !chat.tools.empty() && chat.tool_choice != llm::ToolChoice::none;
    if (!params.parser.empty()) format.parser.parser.load(params.parser);
    format.stops = params.additional_stops;

    common_params_sampling& sampling = format.sampling;
    sampling.preserved_tokens = single_tokens(model.vocab, params.preserved_tokens);
    sampling.generation_prompt = params.generation_prompt;
    if (!params.grammar.empty()) {
        sampling.grammar = common_grammar(
            chat.tools.empty() ? COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT : COMMON_GRAMMAR_TYPE_TOOL_CALLS, params.grammar);
        sampling.grammar_lazy = params.grammar_lazy;
        for (const common_grammar_trigger& trigger : params.grammar_triggers) {
            if (trigger.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD) {
                const std::vector<llama_token> ids = common_tokenize(model.vocab, trigger.value, false, true);
                if (ids.size() == 1 && sampling.preserved_tokens.count(ids.front()) > 0) {
                    sampling.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, trigger.value, ids.front()});
                    continue;
                }
            }
            sampling.grammar_triggers.push_back(trigger);
        }
    } else if (!chat.json_schema.empty()) {
        // A format that leaves the schema to the sampler: the grammar of the schema, from the start.
        sampling.grammar = common_grammar(COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT,
                                          json_schema_to_grammar(common_json::parse(chat.json_schema)));
    }
    // A reply held to a call or a schema needs a grammar; tools the model may call or not are read
    // by the parser alone where the format has no grammar for them.
    const bool must_constrain = !chat.json_schema.empty() ||
                                (!chat.tools.empty() && chat.tool_choice == llm::ToolChoice::required);
    if (must_constrain && sampling.grammar.empty())
        throw ChatOptionsError(chat.json_schema.empty()
                                   ? "tool_choice: this model's chat format gives no way to hold the reply to a tool call"
                                   : "response_format: this model's chat format gives no way to hold the reply to the schema");
    if (must_constrain) sampling.grammar.grammar = without_preamble(std::move(sampling.grammar.grammar));
    if (!chat.tools.empty() && !chat.parallel_tool_calls && !sampling.grammar.empty())
        sampling.grammar.grammar = one_call(std::move(sampling.grammar.grammar));
    if (sampling.grammar_lazy && sampling.grammar_triggers.empty()) sampling.grammar_lazy = false;
    if (chat.reasoning_budget >= 0 && !params.thinking_end_tags.empty() && !params.thinking_start_tag.empty()) {
        sampling.reasoning_budget_tokens = chat.reasoning_budget;
        sampling.reasoning_budget_start = common_tokenize(model.vocab, params.thinking_start_tag, false, true);
        for (const std::string& tag : params.thinking_end_tags)
            if (!tag.empty()) sampling.reasoning_budget_end.push_back(common_tokenize(model.vocab, tag, false, true));
        if (!sampling.reasoning_budget_end.empty()) sampling.reasoning_budget_forced = sampling.reasoning_budget_end.front();
    }
    if (!sampling.grammar.empty()) check_grammar_budget(sampling.grammar.grammar, chat.tools.empty() ? "response_format" : "tools");
    format.constrained = !sampling.grammar.empty() || sampling.reasoning_budget_tokens >= 0;
    return format;
}

common_chat_tool_choice tool_choice_of(llm::ToolChoice choice) {
    switch (choice) {
        case llm::ToolChoice::required: return COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        case llm::ToolChoice::none: return COMMON_CHAT_TOOL_CHOICE_NONE;
        case llm::ToolChoice::automatic: break;
    }
    return COMMON_CHAT_TOOL_CHOICE_AUTO;
}

}  // namespace

RenderedChat render_chat(const LoadedModel& model, const std::vector<Message>& messages, const ChatOptions& chat) {
    common_chat_templates_inputs inputs = chat_inputs(model.vocab, messages);
    // Nothing to take apart: the prompt straight from the template, the reply as it stands.
    if (model.render_directly && !chat.constrains() && chat.template_kwargs.empty()) {
        inputs.force_pure_content = true;
        try {
            return {common_chat_templates_apply(model.templates.get(), inputs).prompt, nullptr};
        } catch (const std::exception& e) {
            if (auto failure = template_limit_failure(e.what())) throw InvalidModelError(*failure);
            throw;
        }
    }
    for (const llm::Tool& tool : chat.tools) inputs.tools.push_back({tool.name, tool.description, tool.parameters});
    inputs.tool_choice = tool_choice_of(chat.tool_choice);
    inputs.parallel_tool_calls = chat.parallel_tool_calls;
    inputs.json_schema = chat.json_schema;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    inputs.enable_thinking = chat.thinking != llm::Thinking::off;
    inputs.chat_template_kwargs = chat.template_kwargs;
    if (const auto it = chat.template_kwargs.find("enable_thinking"); it != chat.template_kwargs.end()) {
        if (it->second == "true") inputs.enable_thinking = true;
        if (it->second == "false") inputs.enable_thinking = false;
    }
    common_chat_params params;
    try {
        params = common_chat_templates_apply(model.templates.get(), inputs);
    } catch (const std::exception& e) {
        if (auto failure = template_limit_failure(e.what())) throw InvalidModelError(*failure);
        if (!chat.constrains()) throw;
        throw ChatOptionsError(std::string(chat.tools.empty() ? "response_format" : "tools") +
                               ": the model's chat template cannot take it (" + one_line(e.what()) + ")");
    }
    auto format = std::make_shared<ReplyFormat>(make_format(model, params, chat));
    return {std::move(params.prompt), std::move(format)};
}

namespace {

// Whether the converter gives `pattern` a grammar of its own: one it cannot express it lets any
// string through, by the primitive string rule.
bool pattern_enforced(const std::string& pattern) {
    try {
        const std::string grammar =
            json_schema_to_grammar(common_json::object({{"type", "string"}, {"pattern", pattern}}));
        return ("\n" + grammar).find("\nstring ::=") == std::string::npos;
    } catch (const std::exception&) {
        return false;  // not a pattern the converter takes at all
    }
}

// The first `pattern` in `schema` that the converter would leave unchecked, with where it is.
std::optional<std::string> unenforced_pattern(const common_json& schema, const std::string& where) {
    if (schema.is_object()) {
        for (const auto& [key, value] : schema.items()) {
            if (key == "pattern" && value.is_string()) {
                if (!pattern_enforced(value.get<std::string>())) return where + ".pattern";
                continue;
            }
            if (auto found = unenforced_pattern(value, where + "." + key)) return found;
        }
    } else if (schema.is_array()) {
        for (std::size_t i = 0; i < schema.size(); ++i)
            if (auto found = unenforced_pattern(schema[i], where + "[" + std::to_string(i) + "]")) return found;
    }
    return std::nullopt;
}

}  // namespace

void check_schema(const std::string& schema, const std::string& member) {
    common_json parsed;
    try {
        parsed = common_json::parse(schema);
    } catch (const std::exception&) {
        throw ChatOptionsError(member + ": not a JSON schema");
    }
    if (!parsed.is_object()) throw ChatOptionsError(member + ": a JSON schema must be an object");
    check_schema_budget(schema, member);
    try {
        check_grammar_budget(json_schema_to_grammar(parsed), member);
    } catch (const ChatOptionsError&) {
        throw;
    } catch (const std::exception& e) {
        throw ChatOptionsError(member + ": the schema cannot be enforced (" + one_line(e.what()) + ")");
    }
    if (auto where = unenforced_pattern(parsed, member))
        throw ChatOptionsError(*where + ": this pattern cannot be enforced");
}

namespace {

// What a message says, in tokens, without the template's wrapping around it.
int said_tokens(const LoadedModel& model, const Message& message) {
    std::string text = message.content;
    text += message.reasoning;
    for (const ToolCall& call : message.tool_calls) {
        text += call.name;
        text += call.arguments;
    }
    return static_cast<int>(tokenize(model.vocab, text, false).size());
}

std::size_t fingerprint(const Message& message) {
    return std::hash<std::string>{}(message.role + '\0' + message.content + '\0' + message.reasoning);
}

}  // namespace

FittedPrompt fit_prompt(const LoadedModel& model, const std::vector<Message>& messages, std::size_t history_begin,
                        std::size_t history_end, int max_tokens, const ChatOptions& chat) {
    const int limit = model.n_ctx - reply_room(model.n_ctx, max_tokens);
    // The prompt with the history from message `from` on (history_end: none of it).
    auto keeping = [&](std::size_t from) {
        FittedPrompt prompt;
        RenderedChat rendered;
        if (from == history_begin) {
            rendered = render_chat(model, messages, chat);
        } else {
            std::vector<Message> kept;
            kept.reserve(history_begin + (messages.size() - from));
            kept.insert(kept.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(history_begin));
            kept.insert(kept.end(), messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
            rendered = render_chat(model, kept, chat);
        }
        prompt.text = std::move(rendered.text);
        prompt.format = std::move(rendered.format);
        prompt.tokens = tokenize_text(model, prompt.text);
        prompt.dropped_messages = static_cast<int>(from - history_begin);
        return prompt;
    };
    auto fits = [&](const FittedPrompt& prompt) { return static_cast<int>(prompt.tokens.size()) <= limit; };
    auto remember = [&](std::optional<LoadedModel::Cut> cut) {
        std::lock_guard lock(model.transcript_mutex);
        model.last_cut = cut;
    };

    // A kept part begins at an exchange: a user message (or the newest message, with no history).
    auto begins_exchange = [&](std::size_t i) { return i == history_end || messages[i].role == "user"; };

    // The start kept last time, while everything from it on still fits: the conversation only grew
    // since, so all of it would not fit either.
    std::optional<LoadedModel::Cut> last;
    {
        std::lock_guard lock(model.transcript_mutex);
        last = model.last_cut;
    }
    if (last && last->dropped > 0) {
        const std::size_t start = history_begin + last->dropped;
        if (start <= history_end && begins_exchange(start) && fingerprint(messages[start]) == last->fingerprint) {
            FittedPrompt kept = keeping(start);
            if (fits(kept)) return kept;
        }
    }

    // Most conversations fit whole: they are rendered whole unless what they say is plainly too
    // long (a token rarely stands for more than four bytes).
    auto said_bytes = [](const Message& message) {
        std::size_t bytes = message.content.size() + message.reasoning.size();
        for (const ToolCall& call : message.tool_calls) bytes += call.name.size() + call.arguments.size();
        return bytes;
    };
    bool rendered_whole = false;
    {
        std::size_t bytes = 0;
        for (std::size_t i = history_end; i > history_begin && bytes <= 4 * static_cast<std::size_t>(limit); --i)
            bytes += said_bytes(messages[i - 1]);
        if (bytes <= 4 * static_cast<std::size_t>(limit)) {
            FittedPrompt whole = keeping(history_begin);
            if (fits(whole)) {
                remember(std::nullopt);
                return whole;
            }
            rendered_whole = true;
        }
    }

    // What the history says in tokens, counted from the newest message backwards, each message once,
    // and only as far as it could still fit: the oldest messages of a long conversation are never read.
    std::vector<int> said(history_end - history_begin, -1);
    auto said_at = [&](std::size_t i) {
        int& count = said[i - history_begin];
        if (count < 0) count = said_tokens(model, messages[i]);
        return count;
    };
    std::size_t reach = history_end;  // the oldest message that might still be kept
    for (long long total = 0; reach > history_begin;) {
        total += said_at(reach - 1);
        if (total > limit) break;
        --reach;
    }
    if (reach == history_begin && !rendered_whole) {
        FittedPrompt whole = keeping(history_begin);
        if (fits(whole)) {
            remember(std::nullopt);
            return whole;
        }
    }

    // A new cut. Whole oldest exchanges go until the history takes at most half of the room that
    // the system prompt, the newest message and the reply leave: the turns after it only append
    // to what the context holds, until the next cut.
    FittedPrompt bare = keeping(history_end);
    if (!fits(bare)) throw ContextOverflowError(static_cast<int>(bare.tokens.size()), model.n_ctx);
    const int half = (limit - static_cast<int>(bare.tokens.size())) / 2;
    auto history_tokens = [&](const FittedPrompt& prompt) {
        return static_cast<int>(prompt.tokens.size()) - static_cast<int>(bare.tokens.size());
    };
    // First guess from what the messages say plus the wrapping the template puts around each one;
    // then exact, an exchange at a time, by rendering.
    int said_outside = 0;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (i < history_begin || i >= history_end) said_outside += said_tokens(model, messages[i]);
    const int outside = static_cast<int>(messages.size() - (history_end - history_begin));
    const int wrapping = std::max(0, (static_cast<int>(bare.tokens.size()) - said_outside) / std::max(1, outside));
    std::size_t start = history_end;
    for (long long total = 0, i = static_cast<long long>(history_end); i-- > static_cast<long long>(reach);) {
        total += said_at(static_cast<std::size_t>(i)) + wrapping;
        if (total > half) break;
        if (begins_exchange(static_cast<std::size_t>(i))) start = static_cast<std::size_t>(i);
    }
    auto next_start = [&](std::size_t i) {  // one exchange fewer
        while (++i < history_end && !begins_exchange(i)) {
        }
        return i;
    };
    auto previous_start = [&](std::size_t i) {  // one exchange more, or history_begin when none
        while (i > history_begin && !begins_exchange(--i)) {
        }
        return i;
    };
    FittedPrompt best = start == history_end ? bare : keeping(start);
    while (start < history_end && history_tokens(best) > half) {
        start = next_start(start);
        best = start == history_end ? bare : keeping(start);
    }
    while (start > reach) {
        const std::size_t earlier = previous_start(start);
        if (earlier < reach || !begins_exchange(earlier)) break;
        FittedPrompt more = keeping(earlier);
        if (history_tokens(more) > half) break;
        start = earlier;
        best = std::move(more);
    }
    remember(LoadedModel::Cut{start - history_begin, fingerprint(messages[start])});
    return best;
}

namespace {

// An id for a tool call the model did not name itself, in the shape OpenAI gives them.
std::string new_call_id() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string id = "call_";
    for (int i = 0; i < 24; ++i) id += kChars[pick(random)];
    return id;
}

// Takes a reply apart as it grows: the whole text so far is parsed again at every piece (as a
// partial reply), and what the parse adds to the reasoning, the answer and the tool calls goes to
// the sink. A tool call's first part carries its id and name and goes out once the name is complete
// (when its arguments begin, or something else follows); its arguments follow in pieces. Without a
// format, the text is the answer as it stands.
class ReplyParser {
public:
    ReplyParser(const ReplyFormat* format, const DeltaSink& sink) : _format(format), _sink(sink) {}

    void push(std::string&& text) {
        if (_format == nullptr) {
            _msg.content += text;
            emit(ReplyDelta::Kind::content, std::move(text));
            return;
        }
        _text += text;
        try {
            update(common_chat_parse(_text, true, _format->parser), true);
        } catch (const std::exception&) {
            // Not parseable yet; the next piece may make it so.
        }
    }

    // The reply taken apart as a whole, the last of its parts sent first.
    ParsedReply finish() {
        if (_format != nullptr) {
            try {
                update(common_chat_parse(_text, false, _format->parser), false);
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

private:
    void emit(ReplyDelta::Kind kind, std::string text, std::size_t index = 0, std::string id = {}, std::string name = {}) {
        ReplyDelta delta;
        delta.kind = kind;
        delta.text = std::move(text);
        delta.tool_index = index;
        delta.tool_id = std::move(id);
        delta.tool_name = std::move(name);
        _sink(std::move(delta));
    }

    void send_tool_name(std::size_t i) {
        _named.insert(i);
        emit(ReplyDelta::Kind::tool_call, {}, i, _msg.tool_calls[i].id, _msg.tool_calls[i].name);
    }

    void flush_tool_names() {
        for (std::size_t i = 0; i < _msg.tool_calls.size(); ++i)
            if (_named.count(i) == 0 && !_msg.tool_calls[i].name.empty()) send_tool_name(i);
    }

    void update(common_chat_msg msg, bool partial) {
        if (msg.empty()) return;
        msg.set_tool_call_ids(_ids, new_call_id);
        std::vector<common_chat_msg_diff> diffs;
        try {
            diffs = common_chat_msg_diff::compute_diffs(_msg, msg);
        } catch (const std::exception&) {
            return;  // a partial parse that reads the reply otherwise than the last one; wait for more
        }
        _msg = std::move(msg);
        for (common_chat_msg_diff& d : diffs) {
            // A call whose name is complete is named before anything that follows it.
            for (std::size_t i = 0; i < _msg.tool_calls.size(); ++i) {
                if (_named.count(i) > 0 || _msg.tool_calls[i].name.empty()) continue;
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

    const ReplyFormat* _format;
    const DeltaSink& _sink;
    std::string _text;
    common_chat_msg _msg;
    std::vector<std::string> _ids;
    std::set<std::size_t> _named;
};

}  // namespace

void generate(LoadedModel& model, const std::vector<Message>& messages, double temperature, int max_tokens,
              const PieceSink& sink, const std::atomic<bool>* stop) {
    const std::vector<llama_token> tokens = tokenize_prompt(model, messages);
    if (static_cast<int>(tokens.size()) >= model.n_ctx)
        throw std::runtime_error("Prompt is too long: " + std::to_string(tokens.size()) +
                                 " tokens, but the context holds " + std::to_string(model.n_ctx) + ".");
    SamplingOptions options;
    options.temperature = temperature;
    options.max_tokens = max_tokens;
    generate(model, tokens, options, sink, stop);
}

GenerationOutcome generate(LoadedModel& model, const std::vector<std::int32_t>& prompt, const SamplingOptions& options,
                           const PieceSink& sink, const std::atomic<bool>* cancel, const std::string* prompt_text) {
    return generate(
        model, prompt, options, nullptr,
        [&](ReplyDelta&& delta) {
            if (delta.kind == ReplyDelta::Kind::content) sink(std::move(delta.text));
        },
        cancel, prompt_text, nullptr);
}

GenerationOutcome generate(LoadedModel& model, const std::vector<std::int32_t>& prompt, const SamplingOptions& options,
                           const ReplyFormat* format, const DeltaSink& sink, const std::atomic<bool>* cancel,
                           const std::string* prompt_text, ParsedReply* reply) {
    llama_context* ctx = model.context.get();
    const int n_ctx = model.n_ctx;
    const int n_prompt = static_cast<int>(prompt.size());
    if (n_prompt >= n_ctx)
        throw std::runtime_error("Prompt is too long: " + std::to_string(n_prompt) + " tokens, but the context holds " +
                                 std::to_string(n_ctx) + ".");
    if (n_prompt == 0) throw std::runtime_error("The prompt is empty.");

    GenerationOutcome outcome;
    outcome.prompt_tokens = n_prompt;
    // What the generation cost goes to the log however it ends, a failure aside.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point prompt_read = started;
    std::optional<Clock::time_point> first_piece;
    auto finished = [&]() -> GenerationOutcome {
        GenerationTimings timings;
        if (first_piece) timings.first_piece_ms = std::chrono::duration<double, std::milli>(*first_piece - started).count();
        timings.reply_seconds = std::chrono::duration<double>(Clock::now() - prompt_read).count();
        engine_logger()->info("{}", timing_line(outcome, timings));
        return outcome;
    };
    // The reply joins it only when this exchange ends normally.
    if (prompt_text != nullptr) {
        keep_prompt_as_transcript(model, *prompt_text, prompt);
    } else {
        set_transcript(model, {}, {});
    }
    try {
        // Keep what the context already holds of this prompt. At least the last prompt token is read
        // again, since its output is what the first reply token is sampled from.
        std::size_t keep = 0;
        if (prompt_reuse_enabled()) {
            const std::size_t limit = std::min(model.cached.size(), prompt.size() - 1);
            while (keep < limit && model.cached[keep] == prompt[keep]) ++keep;
        }
        keep = keep_prefix(model, keep);
        outcome.reused_tokens = static_cast<int>(keep);

        Sampler sampler(model, options, format);
        // A reply a test made up, in tokens, then the end of the reply.
        std::optional<std::vector<llama_token>> script;
        {
            const std::lock_guard lock(g_script_mutex);
            if (g_script) script = common_tokenize(model.vocab, *g_script, false, true);
        }
        std::size_t scripted = 0;
        const int n_batch = std::max(1, static_cast<int>(llama_n_batch(ctx)));
        std::vector<llama_token> batch;
        for (int start = static_cast<int>(keep); start < n_prompt; start += n_batch) {
            if (stop_requested(cancel)) return finished();
            batch.assign(prompt.begin() + start, prompt.begin() + std::min(n_prompt, start + n_batch));
            decode(ctx, batch.data(), static_cast<int32_t>(batch.size()));
            model.cached.insert(model.cached.end(), batch.begin(), batch.end());
        }
        prompt_read = Clock::now();

        // The context bounds the reply as well: no token may be decoded past its end.
        const int limit = std::min(options.max_tokens > 0 ? options.max_tokens : INT_MAX, n_ctx - n_prompt);
        PieceDecoder decoder;
        std::vector<std::string> stop_texts = options.stop;
        if (format != nullptr) stop_texts.insert(stop_texts.end(), format->stops.begin(), format->stops.end());
        StopTexts stops(stop_texts);
        const DeltaSink timed_sink = [&](ReplyDelta&& delta) {
            if (!first_piece) first_piece = Clock::now();
            sink(std::move(delta));
        };
        ReplyParser parser(format, timed_sink);
        std::string bytes;
        bool ended = false;  // by the model or a stop text, not by a limit
        // The reply as generated (tokens and their bytes) and as sent, for the transcript.
        std::vector<llama_token> reply_tokens;
        std::string reply_bytes, sent;
        auto send = [&](std::string&& out) {
            if (prompt_text) sent += out;
            parser.push(std::move(out));
        };
        auto pass_on = [&](std::string piece) {
            if (std::string out = stops.push(piece); !out.empty()) send(std::move(out));
        };
        for (int produced = 0; produced < limit; ++produced) {
            if (stop_requested(cancel)) return finished();
            llama_token token = !script                     ? sampler.sample(ctx)
                                : scripted < script->size() ? (*script)[scripted++]
                                                            : llama_vocab_eos(model.vocab);
            if (llama_vocab_is_eog(model.vocab, token)) {
                ended = true;
                break;
            }
            ++outcome.completion_tokens;
            token_bytes(model.vocab, token, bytes,
                        format != nullptr && format->sampling.preserved_tokens.count(token) > 0);
            if (prompt_text) {
                reply_tokens.push_back(token);
                reply_bytes += bytes;
            }
            if (std::string piece = decoder.push(bytes); !piece.empty()) pass_on(std::move(piece));
            if (stops.stopped()) {
                ended = true;
                break;
            }
            if (produced + 1 < limit) {
                decode(ctx, &token, 1);
                model.cached.push_back(token);
            }
        }
        if (!stops.stopped()) {
            if (std::string rest = decoder.finish(); !rest.empty()) pass_on(std::move(rest));
            if (std::string held = stops.finish(); !held.empty()) send(std::move(held));
            // The reply as sent is exactly its tokens' text (no stop text cut it, no byte was
            // replaced): the next prompt, which quotes it, can start with these very tokens.
            if (prompt_text && sent == reply_bytes) {
                std::vector<llama_token> tokens = prompt;
                tokens.insert(tokens.end(), reply_tokens.begin(), reply_tokens.end());
                set_transcript(model, *prompt_text + sent, std::move(tokens));
            }
        }
        outcome.truncated = !ended;
        ParsedReply parsed = parser.finish();
        if (reply) *reply = std::move(parsed);
        return finished();
    } catch (...) {
        // Whatever the context holds now is not known exactly: the next generation starts empty.
        keep_prefix(model, 0);
        throw;
    }
}

}  // namespace brightwick::llm::engine

namespace brightwick::llm {

void check_json_schema(const std::string& schema, const std::string& member) { engine::check_schema(schema, member); }

}  // namespace brightwick::llm
