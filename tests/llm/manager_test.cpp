// The model manager on the real llama.cpp with the tiny generated model: lazy loading, whole and
// streamed replies, unloading (by hand and by the idle watchdog) while a reply streams, errors,
// and first-come-first-served access.
#include "brightwick/llm/manager.h"

#include "brightwick/core/errors.h"
#include "brightwick/core/text.h"
#include "brightwick/llm/engine.h"
#include "testing/model_hooks.h"
#include "testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_LEAK_CHECK 1
#endif
#endif
#if defined(QUILLON_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__linux__)
#include <unistd.h>
#endif

namespace {

using brightwick::llm::_get_lock;
using brightwick::llm::GenerationRequest;
using brightwick::llm::LLMManager;
using brightwick::llm::Message;
using quillon::testing::LogCapture;
using quillon::testing::tiny_model_path;
using ::testing::HasSubstr;

constexpr int kCtx = 512;
// One compute thread: with more, llama.cpp's threads wait for each other at every step, which a
// busy test machine turns into long stalls.
constexpr int kThreads = 1;

// Waits (up to a generous bound) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> drain(LLMManager::Stream& stream) {
    std::vector<std::string> pieces;
    while (auto piece = stream.next()) pieces.push_back(std::move(*piece));
    return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

TEST(Manager, NothingLoadsBeforeTheFirstGeneration) {
    LLMManager manager(tiny_model_path());
    EXPECT_FALSE(manager.is_loaded());
    EXPECT_FALSE(manager.device().has_value());
}

TEST(Manager, BuildMessages) {
    struct Case {
        const char* name;
        std::string system;
        std::vector<Message> history;
        std::vector<Message> expected;
    };
    const std::vector<Case> cases = {
        {"user prompt alone", "", {}, {{"user", "question"}}},
        {"system prompt and a history",
         "be kind",
         {{"user", "hi"}, {"assistant", "hello"}},
         {{"system", "be kind"}, {"user", "hi"}, {"assistant", "hello"}, {"user", "question"}}},
        {"roles passed on unchecked", "", {{"narrator", "once"}, {"", ""}}, {{"narrator", "once"}, {"", ""}, {"user", "question"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brightwick::llm::build_messages(c.system, "question", c.history), c.expected);
    }
}

TEST(Manager, TwoGenerationsLoadOnceAndUnloadLogsOnlyWhenLoaded) {
    LogCapture log;
    LLMManager manager(tiny_model_path(), kCtx, kThreads, 0);
    EXPECT_FALSE(manager.is_loaded());
    manager.generate("You are terse.", "Hello", 0.0, 8);
    manager.generate("", "Hello again", 0.7, 8, {{"user", "Hello"}, {"assistant", "Hi"}});
    EXPECT_TRUE(manager.is_loaded());
    EXPECT_EQ(log.count("Loading model from " + tiny_model_path().string() + " …"), 1);
    EXPECT_EQ(log.count("[INFO] brightwick.llm.manager: Model loaded."), 1);

    manager.unload();
    manager.unload();
    EXPECT_FALSE(manager.is_loaded());
    EXPECT_EQ(log.count("Unloading model."), 1);
}

#if defined(__linux__)
// The process's resident memory, in MiB.
long resident_mib() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}
#endif

// A request refused as too long for the context gives back what its prompt took, also on worker
// threads that live on (as the service's do): each refusal on another worker used to keep its own
// copy, hundreds of MiB for a few thousand tools. Under LeakSanitizer nothing of it is lost.
TEST(Manager, ARefusedMessageGivesItsMemoryBack) {
    LLMManager manager(std::filesystem::path(QUILLON_FAMILY_MODEL_DIR) / "qwen3.gguf", 4096, kThreads, 0);
    GenerationRequest tools;
    tools.user_prompt = "Hi";
    for (int i = 0; i < 1500; ++i)
        tools.chat.tools.push_back({"tool_" + std::to_string(i), "Does one thing.",
                                    R"({"type":"object","properties":{"a":{"type":"string"}}})"});
    // Offered but not to be called: no grammar is built for them, so what refuses the request is
    // the length of the prompt they make.
    tools.chat.tool_choice = brightwick::llm::ToolChoice::none;
    GenerationRequest message;
    message.user_prompt = std::string(900 * 1024, 'a');
    const struct {
        const char* name;
        const GenerationRequest& request;
    } cases[] = {{"many small tools", tools}, {"a 900 KB message", message}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Workers that stay until every refusal has been made.
        std::promise<void> all_done;
        const std::shared_future<void> done = all_done.get_future().share();
        std::vector<std::thread> workers;
        long after_first = 0, after_last = 0;
        for (int i = 0; i < 4; ++i) {
            std::promise<std::string> refused;
            std::future<std::string> detail = refused.get_future();
            workers.emplace_back([&, done, refused = std::move(refused)]() mutable {
                try {
                    manager.generate(c.request);
                    refused.set_value("not refused");
                } catch (const std::exception& e) {
                    refused.set_value(e.what());
                }
                done.wait();
            });
            EXPECT_THAT(detail.get(), HasSubstr("Message too long: "));
#if defined(__linux__)
            (i == 0 ? after_first : after_last) = resident_mib();
#endif
        }
        all_done.set_value();
        for (std::thread& worker : workers) worker.join();
#if defined(__linux__) && !defined(QUILLON_LEAK_CHECK)
        // Three more refusals of a few thousand tools kept over 400 MiB; what is left is the
        // allocator's own bookkeeping and the model's memory of its last prompt.
        EXPECT_LT(after_last - after_first, 64) << after_first << " MiB after the first, " << after_last << " after the last";
#endif
    }
#if defined(QUILLON_LEAK_CHECK)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// This build has no GPU back end: every model runs on the CPU, and N_GPU_LAYERS only changes why.
// A GPU load that fails (forced) is made again on the CPU with a warning, and the reply is the one
// the CPU gives anyway.
TEST(Manager, DeviceIsTheCpuAfterAFailedGpuLoadAndNullWithoutAModel) {
    const std::string cpu_reply = LLMManager(tiny_model_path(), kCtx, kThreads, 0, 0).generate("", "Hello", 0.0, 12);
    struct Case {
        const char* name;
        int n_gpu_layers;
        bool fail_gpu;
        const char* cpu_reason;
        int warnings;
    };
    const std::vector<Case> cases = {
        {"all layers, no GPU device", -1, false, "(no GPU device)", 0},
        {"all layers, the GPU fails", -1, true, "(the GPU device failed)", 1},
        {"some layers, the GPU fails", 2, true, "(the GPU device failed)", 1},
        {"CPU asked for, the GPU would fail", 0, true, "(N_GPU_LAYERS is 0)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillon::testing::ModelHooks hooks;
        hooks.fail_gpu_load(c.fail_gpu);
        LogCapture log;
        LLMManager manager(tiny_model_path(), kCtx, kThreads, 0, c.n_gpu_layers, hooks.manager_options());
        EXPECT_EQ(manager.device(), std::nullopt);
        auto stream = manager.generate_stream("", "Hello", 0.0, 12);
        EXPECT_EQ(join(drain(stream)), cpu_reply);
        EXPECT_EQ(stream.error(), std::nullopt);
        EXPECT_EQ(manager.device(), "CPU");
        EXPECT_EQ(log.count("[WARNING] brightwick.llm.engine: Loading tiny.gguf on GPU device a test's stand-in GPU "
                            "failed (out of device memory (a failure made by a test)); loading it on the CPU instead."),
                  c.warnings)
            << log.text();
        EXPECT_EQ(log.count(std::string("[INFO] brightwick.llm.engine: tiny.gguf runs on the CPU ") + c.cpu_reason +
                            ": 0 of "),
                  1)
            << log.text();
        EXPECT_EQ(log.count("[INFO] brightwick.llm.manager: Model loaded."), 1);
        manager.unload();
        EXPECT_EQ(manager.device(), std::nullopt);
    }
}

TEST(Manager, StreamedPiecesJoinToTheWholeGreedyReply) {
    LLMManager manager(tiny_model_path(), kCtx, kThreads, 0);
    const std::vector<Message> history = {{"user", "Hi"}, {"assistant", "Hello! How can I help?"}};
    const std::string whole = manager.generate("Answer in French.", "Write a poem about rain.", 0.0, 48, history);
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(brightwick::text::is_valid_utf8(whole));

    auto stream = manager.generate_stream("Answer in French.", "Write a poem about rain.", 0.0, 48, history);
    const auto pieces = drain(stream);
    ASSERT_FALSE(pieces.empty());
    for (const auto& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        EXPECT_TRUE(brightwick::text::is_valid_utf8(piece));
    }
    EXPECT_EQ(join(pieces), whole);
    EXPECT_FALSE(stream.next().has_value());  // stays ended
    EXPECT_EQ(_get_lock().waiting(), 0u);
}

TEST(Manager, PromptLongerThanTheContextIsRefusedBeforeAnyPiece) {
    LLMManager manager(tiny_model_path(), 64, kThreads, 0);
    std::string long_prompt;
    for (int i = 0; i < 100; ++i) long_prompt += "word ";

    std::string message;
    try {
        manager.generate("", long_prompt, 0.0, 8);
        FAIL() << "generate() accepted a prompt longer than the context";
    } catch (const brightwick::llm::ContextOverflowError& e) {
        message = e.what();
    }
    const std::string head = "Message too long: ", tail = " tokens, but the context holds 64.";
    ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
    const std::string count = message.substr(head.size(), message.size() - head.size() - tail.size());
    EXPECT_TRUE(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) << message;

    // A stream is refused the same way, when it is prepared or at its first piece: never an empty
    // reply that looks complete.
    auto stream = manager.generate_stream("", long_prompt, 0.0, 8);
    EXPECT_THROW(stream.prepare(), brightwick::llm::ContextOverflowError);
    auto unprepared = manager.generate_stream("", long_prompt, 0.0, 8);
    EXPECT_THROW(unprepared.next(), brightwick::llm::ContextOverflowError);

    // The lock was never kept: a short prompt goes through.
    EXPECT_NO_THROW(manager.generate("", "Hi", 0.0, 4));
    EXPECT_EQ(_get_lock().waiting(), 0u);
}

TEST(Manager, LoadFailuresReachTheCallerAndReleaseTheLock) {
    quillon::testing::TempDir dir;
    quillon::testing::write_file(dir / "broken.gguf", "this is not a model");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", dir / "absent.gguf",
         "Model file missing: " + (dir / "absent.gguf").string() +
             "\nPlace the GGUF file in assets/models/ and re-run the installer."},
        {"not a model", dir / "broken.gguf", "Failed to load model from file: " + (dir / "broken.gguf").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LLMManager manager(c.path, kCtx, kThreads, 0);
        const bool missing = !std::filesystem::exists(c.path);
        // Twice each way: a failure leaves the manager unloaded and the lock free.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                manager.generate("", "Hi", 0.0, 4);
                ADD_FAILURE() << "generate() did not fail";
            } catch (const brightwick::FileNotFoundError& e) {
                EXPECT_TRUE(missing);
                EXPECT_EQ(e.what(), c.message);
            } catch (const std::runtime_error& e) {
                EXPECT_FALSE(missing);
                EXPECT_EQ(e.what(), c.message);
            }
            auto stream = manager.generate_stream("", "Hi", 0.0, 4);
            try {
                stream.next();
                ADD_FAILURE() << "the stream's first next() did not fail";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.message);
            }
            EXPECT_FALSE(stream.next().has_value());
            EXPECT_FALSE(manager.is_loaded());
            EXPECT_EQ(_get_lock().waiting(), 0u);
        }
    }
}

// The model goes while a reply streams, by hand or through the idle watchdog: the stream completes
// with the same reply, the manager reports unloaded at once, and the next generation loads again.
TEST(Manager, UnloadDuringAStreamLetsTheStreamFinish) {
    struct Case {
        const char* name;
        int idle_minutes;
        bool by_watchdog;
    };
    const LLMManager::Options fast{std::chrono::milliseconds(20), std::chrono::milliseconds(100), {}};
    const std::string whole = LLMManager(tiny_model_path(), kCtx, kThreads, 0).generate("", "Describe the sea.", 0.0, 200);
    ASSERT_FALSE(whole.empty());

    for (const Case c : {Case{"unload()", 0, false}, Case{"idle watchdog", 1, true}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        LLMManager manager(tiny_model_path(), kCtx, kThreads, c.idle_minutes, -1, fast);
        auto stream = manager.generate_stream("", "Describe the sea.", 0.0, 200);
        auto first = stream.next();
        ASSERT_TRUE(first.has_value());
        if (c.by_watchdog)  // the watchdog logs just after it has let go of the model
            ASSERT_TRUE(eventually([&] { return !manager.is_loaded() && log.count("Unloading model.") == 1; }))
                << "the watchdog never unloaded";
        else
            manager.unload();
        EXPECT_FALSE(manager.is_loaded());
        EXPECT_EQ(log.count("Unloading model."), 1);

        auto rest = drain(stream);
        rest.insert(rest.begin(), *first);
        EXPECT_EQ(join(rest), whole);

        manager.generate("", "Again", 0.0, 4);
        EXPECT_EQ(log.count("Loading model from"), 2);
    }
}

TEST(Manager, WatchdogUnloadsAnIdleModelAndRestartsWithTheNextGeneration) {
    LogCapture log;
    const LLMManager::Options fast{std::chrono::milliseconds(20), std::chrono::milliseconds(100), {}};
    LLMManager manager(tiny_model_path(), kCtx, kThreads, 2, -1, fast);
    EXPECT_FALSE(manager.has_idle_task());  // none before the first generation
    const auto started = std::chrono::steady_clock::now();
    manager.generate("", "Hi", 0.0, 4);

    ASSERT_TRUE(eventually([&] { return !manager.is_loaded(); }));
    // Not before the idle limit of two (shortened) minutes.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_TRUE(eventually([&] { return !manager.has_idle_task(); })) << "the watchdog outlived its unload";
    EXPECT_EQ(log.count("[INFO] brightwick.llm.manager: Model idle for "), 1);
    EXPECT_THAT(log.text(), HasSubstr(" s — unloading."));
    EXPECT_EQ(log.count("Unloading model."), 1);

    // The next generation loads the model again and starts a new watchdog, which unloads it again.
    manager.generate("", "Hi", 0.0, 4);
    EXPECT_EQ(log.count("Loading model from"), 2);
    ASSERT_TRUE(eventually([&] { return log.count("Model idle for ") == 2; }));
    EXPECT_FALSE(manager.is_loaded());
}

TEST(Manager, NoWatchdogWithoutAnIdleLimit) {
    const LLMManager::Options fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5), {}};
    for (const int idle_minutes : {0, -1}) {
        SCOPED_TRACE(idle_minutes);
        LLMManager manager(tiny_model_path(), kCtx, kThreads, idle_minutes, -1, fast);
        manager.generate("", "Hi", 0.0, 4);
        EXPECT_FALSE(manager.has_idle_task());
        // Many check intervals and idle limits later the model is still there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(manager.is_loaded());
        EXPECT_FALSE(manager.has_idle_task());
    }
}

TEST(Manager, WaitingRequestsAreServedInArrivalOrder) {
    LLMManager manager(tiny_model_path(), kCtx, kThreads, 0);
    manager.generate("", "warm up", 0.0, 1);

    auto held = _get_lock().acquire();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> requests;
    for (int i = 0; i < 3; ++i) {
        requests.emplace_back([&, i] {
            auto stream = manager.generate_stream("", "Tell me about request " + std::to_string(i), 0.0, 8);
            // The first piece arrives while this request holds the lock, so the order recorded
            // here is the order in which the lock was granted.
            auto first = stream.next();
            std::lock_guard g(order_mutex);
            order.push_back(first ? i : -1);
        });
        ASSERT_TRUE(eventually([&] { return _get_lock().waiting() == static_cast<std::size_t>(i + 1); }));
    }
    held.release();
    for (auto& t : requests) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Manager, AStreamStoppedEarlyReleasesTheLockForTheNextRequest) {
    LLMManager manager(tiny_model_path(), 2048, kThreads, 0);
    std::optional<LLMManager::Stream> stream = manager.generate_stream("", "Write a long essay.", 0.0, 0);
    ASSERT_TRUE(stream->next().has_value());

    std::string reply;
    std::thread waiter([&] { reply = manager.generate("", "Hi", 0.0, 8); });
    ASSERT_TRUE(eventually([] { return _get_lock().waiting() == 1; }));
    stream.reset();  // the client went away
    waiter.join();
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(_get_lock().waiting(), 0u);
}

}  // namespace

TEST(Manager, SwitchingModelsWaitsForEarlierRepliesAndTheNextReplyUsesTheNewModel) {
    using quillon::testing::tiny_model_b_path;
    const std::string prompt = "Describe the sea.";
    const std::string text_a = LLMManager(tiny_model_path(), kCtx, kThreads, 0).generate("", prompt, 0.0, 24);
    const std::string text_b = LLMManager(tiny_model_b_path(), kCtx, kThreads, 0).generate("", prompt, 0.0, 24);
    ASSERT_NE(text_a, text_b) << "the two test models must answer differently";

    LogCapture log;
    LLMManager manager(tiny_model_path(), kCtx, kThreads, 0);
    // A reply asked for before the switch keeps its model to the end; the switch waits for it.
    auto stream = manager.generate_stream("", prompt, 0.0, 24);
    stream.prepare();
    std::atomic<bool> switched{false};
    std::thread chooser([&] {
        manager.select_model(tiny_model_b_path());
        switched = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(switched.load()) << "the switch did not wait for the reply asked for before it";
    EXPECT_EQ(join(drain(stream)), text_a);
    chooser.join();
    EXPECT_EQ(manager.model_path(), tiny_model_b_path());
    EXPECT_FALSE(manager.is_loaded());

    EXPECT_EQ(manager.generate("", prompt, 0.0, 24), text_b);
    manager.select_model(tiny_model_path());
    EXPECT_EQ(manager.generate("", prompt, 0.0, 24), text_a);
    // Choosing the model already in use keeps it loaded.
    manager.select_model(tiny_model_path());
    EXPECT_TRUE(manager.is_loaded());
    EXPECT_EQ(log.count("Loading model from"), 3);
}
