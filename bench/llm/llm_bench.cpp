// Tokens per second and time to first piece of LLMManager::generate_stream against a bare llama.cpp
// decode loop: same model file, context, threads, prompt and greedy sampling, in one run. The two
// take turns in rounds and the medians are compared. The goal: the manager costs at most 2% of
// throughput and at most 5 ms of time to first piece.
//
//   llm_bench [--rounds N] [--runs N] [--tokens N] [--threads N] [--ctx N] [--model PATH]...
// Without --model it measures the tiny test model and a larger one (512 wide, 8 layers) that it
// generates into the build directory on first use.
#include "brightwick/core/text.h"
#include "brightwick/llm/engine.h"
#include "brightwick/llm/manager.h"

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using brightwick::llm::LLMManager;

struct Settings {
    int rounds = 3;
    int runs = 5;
    int tokens = 256;
    int threads = 2;
    int ctx = 2048;
    std::vector<std::filesystem::path> models;
};

const char* kUserPrompt = "Write a long story about a lighthouse keeper and the sea.";

struct Run {
    double first_ms = 0;      // request to first piece
    double tokens_per_s = 0;  // after the first piece
    int tokens = 0;
    std::string text;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The bare loop: tokenize, decode the prompt, then sample greedily and decode one token at a
// time until the end-of-generation token or the limit, as llama.cpp's simple example does.
class BareLoop {
public:
    BareLoop(const std::filesystem::path& path, const std::string& prompt, const Settings& s)
        : prompt_(prompt), limit_(s.tokens) {
        model_ = llama_model_load_from_file(path.string().c_str(), llama_model_default_params());
        if (!model_) throw std::runtime_error("cannot load " + path.string());
        vocab_ = llama_model_get_vocab(model_);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(s.ctx);
        cp.n_threads = cp.n_threads_batch = s.threads;
        cp.no_perf = true;
        ctx_ = llama_init_from_model(model_, cp);
        sampler_ = llama_sampler_init_greedy();
    }
    ~BareLoop() {
        llama_sampler_free(sampler_);
        llama_free(ctx_);
        llama_model_free(model_);
    }

    Run run() {
        Run r;
        std::string bytes;
        const auto t0 = Clock::now();
        std::vector<llama_token> tokens(prompt_.size() + 8);
        const int n = llama_tokenize(vocab_, prompt_.c_str(), static_cast<int32_t>(prompt_.size()), tokens.data(),
                                     static_cast<int32_t>(tokens.size()), true, true);
        tokens.resize(static_cast<std::size_t>(n));
        llama_memory_clear(llama_get_memory(ctx_), true);
        if (llama_decode(ctx_, llama_batch_get_one(tokens.data(), n)) != 0) throw std::runtime_error("decode");
        Clock::time_point t_first{};
        char buf[256];
        for (int i = 0; i < limit_; ++i) {
            llama_token tok = llama_sampler_sample(sampler_, ctx_, -1);
            if (llama_vocab_is_eog(vocab_, tok)) break;
            const int len = llama_token_to_piece(vocab_, tok, buf, sizeof buf, 0, false);
            bytes.append(buf, static_cast<std::size_t>(std::max(len, 0)));
            if (++r.tokens == 1) t_first = Clock::now();
            if (i + 1 < limit_ && llama_decode(ctx_, llama_batch_get_one(&tok, 1)) != 0)
                throw std::runtime_error("decode");
        }
        const auto t_end = Clock::now();
        r.first_ms = ms(t_first - t0);
        r.tokens_per_s = (r.tokens - 1) / std::chrono::duration<double>(t_end - t_first).count();
        r.text = brightwick::text::to_valid_utf8(bytes);
        return r;
    }

private:
    std::string prompt_;
    int limit_;
    llama_model* model_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
    llama_context* ctx_ = nullptr;
    llama_sampler* sampler_ = nullptr;
};

// The same request through the manager's stream, with the model already loaded. The token count
// comes from the bare loop: with greedy sampling both produce the same tokens (checked by text).
Run run_manager(LLMManager& manager, const Settings& s, int tokens) {
    Run r;
    const auto t0 = Clock::now();
    auto stream = manager.generate_stream("", kUserPrompt, 0.0, s.tokens);
    auto first = stream.next();
    const auto t_first = Clock::now();
    if (!first) throw std::runtime_error("the manager produced no piece");
    r.text = *first;
    while (auto piece = stream.next()) r.text += *piece;
    const auto t_end = Clock::now();
    r.tokens = tokens;
    r.first_ms = ms(t_first - t0);
    r.tokens_per_s = (tokens - 1) / std::chrono::duration<double>(t_end - t_first).count();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void bench_model(const std::filesystem::path& path, const Settings& s) {
    // The bare loop gets the very prompt text the manager builds from the model's chat template.
    // Rendering the chat template is part of the manager's time to first piece; it is timed on its
    // own as well.
    std::string prompt;
    std::vector<double> render_ms;
    {
        auto formatter = brightwick::llm::engine::load_model(path, 64, 1);
        const auto messages = brightwick::llm::build_messages("", kUserPrompt);
        for (int i = 0; i < 21; ++i) {
            const auto t0 = Clock::now();
            prompt = brightwick::llm::engine::format_prompt(*formatter, messages);
            render_ms.push_back(ms(Clock::now() - t0));
        }
    }

    // Two llama.cpp contexts alive in one process slow each other down badly when they alternate
    // on a small machine (their compute threads compete), so only one side holds a context at a
    // time: each round runs the bare loop with a context of its own, frees it, then runs the
    // manager, which loads before its runs (not measured) and unloads after them.
    LLMManager manager(path, s.ctx, s.threads, 0);
    std::vector<double> bare_first, bare_tps, mgr_first, mgr_tps;
    int tokens = 0;
    for (int round = 0; round < s.rounds; ++round) {
        std::string reply;
        {
            BareLoop bare(path, prompt, s);
            bare.run();  // warm-up
            for (int i = 0; i < s.runs; ++i) {
                const Run b = bare.run();
                bare_first.push_back(b.first_ms);
                bare_tps.push_back(b.tokens_per_s);
                tokens = b.tokens;
                reply = b.text;
            }
        }
        manager.generate("", kUserPrompt, 0.0, s.tokens);  // loads the model; warm-up
        for (int i = 0; i < s.runs; ++i) {
            const Run m = run_manager(manager, s, tokens);
            if (m.text != reply) throw std::runtime_error("the manager and the bare loop disagree on the reply");
            mgr_first.push_back(m.first_ms);
            mgr_tps.push_back(m.tokens_per_s);
        }
        manager.unload();
    }
    const double bt = median(bare_tps), mt = median(mgr_tps);
    const double bf = median(bare_first), mf = median(mgr_first);
    std::printf("%s\n", path.filename().string().c_str());
    std::printf("  %d tokens per run, %d rounds of %d runs, ctx %d, %d threads, greedy; medians\n", tokens, s.rounds,
                s.runs, s.ctx, s.threads);
    std::printf("  throughput     bare %8.1f tok/s   manager %8.1f tok/s   cost %+.2f%%  (goal <= 2%%)\n", bt, mt,
                100.0 * (bt - mt) / bt);
    std::printf("  first piece    bare %8.2f ms      manager %8.2f ms      cost %+.2f ms (goal <= 5 ms)\n", bf, mf,
                mf - bf);
    std::printf("  of which chat template rendering %.2f ms\n", median(render_ms));
    std::fflush(stdout);
}

std::filesystem::path larger_model() {
    const std::filesystem::path out = std::filesystem::path(QUILLON_BENCH_MODELS_DIR) / "bench-512x8.gguf";
    if (!std::filesystem::exists(out)) {
        const std::string cmd = std::string("\"") + QUILLON_MAKE_TINY_MODEL + "\" --vocab \"" + QUILLON_TINY_VOCAB +
                                "\" --out \"" + out.string() +
                                "\" --embd 512 --layers 8 --heads 8 --kv-heads 8 --ff 1536 > /dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate " + out.string());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            std::fprintf(stderr, "missing value for %s\n", a.c_str());
            return 2;
        }
        ++i;
        if (a == "--rounds") s.rounds = std::atoi(v);
        else if (a == "--runs") s.runs = std::atoi(v);
        else if (a == "--tokens") s.tokens = std::atoi(v);
        else if (a == "--threads") s.threads = std::atoi(v);
        else if (a == "--ctx") s.ctx = std::atoi(v);
        else if (a == "--model") s.models.emplace_back(v);
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    try {
        if (s.models.empty()) s.models = {QUILLON_TINY_MODEL, larger_model()};
        for (const auto& m : s.models) bench_model(m, s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "llm_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
