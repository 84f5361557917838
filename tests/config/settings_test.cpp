/*
 * Checks how settings come from two lists of variables, the .env file's entries first and the
 * environment's second, and how the .env file itself is read, found and edited. Most tests hand
 * literal lists to build_settings, so they depend on neither the machine's environment nor its
 * files. The tests that look for or write a .env file change state shared by the whole process,
 * namely the resource root and the working directory, and put it back at their end. The last one
 * goes through get_settings, which keeps the first record it builds.
 */
#include "brightwick/config/settings.h"

#include "brightwick/core/errors.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

using brightwick::config::build_settings;
using brightwick::config::Settings;
using brightwick::config::Variables;
using quillon::testing::TempDir;
using quillon::testing::write_file;

TEST(Settings, DefaultsWithNothingGiven) {
    const Settings s = build_settings({}, {});
    EXPECT_TRUE(s.openai_compat_enabled);
    EXPECT_TRUE(s.rag_enabled);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8765);
    // An unset key has no value at all, which differs from a key set to nothing; the next test
    // covers that case.
    EXPECT_FALSE(s.brightwick_api_key.has_value());
    EXPECT_EQ(s.cors_origins, "");
    EXPECT_TRUE(s.cors_origins_list().empty());
    EXPECT_EQ(s.n_ctx, 4096);
    EXPECT_EQ(s.n_threads, 0);
    EXPECT_EQ(s.n_gpu_layers, -1);
    EXPECT_DOUBLE_EQ(s.temperature, 0.7);
    EXPECT_EQ(s.max_tokens, 2048);
    EXPECT_EQ(s.model_idle_minutes, 15);
    // 20 * 1024 * 1024 bytes, that is 20 MiB.
    EXPECT_EQ(s.max_upload_bytes, 20971520);
    EXPECT_EQ(s.rag_chunk_size, 512);
    EXPECT_EQ(s.rag_chunk_overlap, 64);
}

TEST(Settings, KeysMatchWithoutRegardToCaseAndValuesConvert) {
    // Each spelling is tried from both sources. The default is true, so reading false proves that
    // the key was matched.
    for (const char* key : {"rag_enabled", "RAG_ENABLED", "Rag_Enabled"}) {
        EXPECT_FALSE(build_settings({{key, "false"}}, {}).rag_enabled) << key;
        EXPECT_FALSE(build_settings({}, {{key, "false"}}).rag_enabled) << key;
    }
    struct BoolCase {
        const char* value;
        bool expected;
    };
    // Case does not matter, and spaces around the word are dropped before it is compared.
    for (const BoolCase& c : {BoolCase{"TRUE", true}, {"1", true}, {"yes", true}, {"On", true}, {"false", false},
                              {"0", false}, {"NO", false}, {"off", false}, {" true ", true}})
        EXPECT_EQ(build_settings({{"OPENAI_COMPAT_ENABLED", c.value}}, {}).openai_compat_enabled, c.expected) << c.value;

    // 5000000000 is more than 32 bits can hold, so the upload limit needs a 64-bit field. A whole
    // number is accepted for the temperature, and a key that names no setting is passed over
    // without an error.
    const Settings s = build_settings({}, {{"port", "9000"},
                                           {"Temperature", "1"},
                                           {"MAX_UPLOAD_BYTES", "5000000000"},
                                           {"n_threads", "-3"},
                                           {"UNRELATED", "whatever"},
                                           {"brightwick_api_key", ""}});
    EXPECT_EQ(s.port, 9000);
    EXPECT_DOUBLE_EQ(s.temperature, 1.0);
    EXPECT_EQ(s.max_upload_bytes, 5000000000LL);
    // A negative count is stored as given; effective_n_threads turns it into a usable number
    // later.
    EXPECT_EQ(s.n_threads, -3);
    // An empty value still counts as set, so the optional holds an empty string rather than
    // nothing.
    ASSERT_TRUE(s.brightwick_api_key.has_value());
    EXPECT_EQ(*s.brightwick_api_key, "");

    // N_GPU_LAYERS: -1 (all), 0 (the CPU alone) or a number of layers, from .env or the environment.
    struct LayerCase {
        const char* value;
        int expected;
    };
    // Spaces around the number and a leading plus sign are accepted, and 2147483647 is the largest
    // value a 32-bit int holds.
    for (const LayerCase& c : {LayerCase{"-1", -1}, {"0", 0}, {"1", 1}, {" +33 ", 33}, {"2147483647", 2147483647}}) {
        EXPECT_EQ(build_settings({{"N_GPU_LAYERS", c.value}}, {}).n_gpu_layers, c.expected) << c.value;
        // The 5 from the .env list must give way to the environment, although the two keys are
        // spelled in different case.
        EXPECT_EQ(build_settings({{"N_GPU_LAYERS", "5"}}, {{"n_gpu_layers", c.value}}).n_gpu_layers, c.expected) << c.value;
    }

    // MODEL_FILE: unset, a file name in the models folder, or an absolute path.
    EXPECT_EQ(build_settings({}, {}).model_file, "");
    EXPECT_EQ(build_settings({}, {{"MODEL_FILE", "qwen2.5-3b-instruct-q4_k_m.gguf"}}).model_file,
              "qwen2.5-3b-instruct-q4_k_m.gguf");
#if defined(_WIN32)
    // What counts as absolute depends on the platform, so each gets a path of its own form.
    const std::string absolute = "C:\\models\\m.gguf";
#else
    const std::string absolute = "/opt/models/m.gguf";
#endif
    EXPECT_EQ(build_settings({{"model_file", absolute}}, {}).model_file, absolute);
}

TEST(Settings, EnvironmentWinsOverTheEnvFile) {
    // The lists are merged key by key: the environment replaces PORT, while HOST, given in the
    // file alone, is kept.
    const Settings s = build_settings({{"PORT", "1111"}, {"HOST", "0.0.0.0"}}, {{"port", "2222"}});
    EXPECT_EQ(s.port, 2222);
    EXPECT_EQ(s.host, "0.0.0.0");
}

TEST(Settings, ConversionErrorsNameTheField) {
    struct Case {
        const char* key;
        const char* value;
    };
    // Numbers must convert whole: 80.5 is not cut to 80, and 99999999999 does not fit an int. A
    // temperature of nan is refused although C's own number parsing accepts the word. MODEL_FILE
    // takes a bare name or an absolute path, so a relative path with a folder in it fails, as does
    // "..", and -2 lies below the lowest layer count allowed.
    for (const Case& c : {Case{"PORT", "abc"}, {"port", "80.5"}, {"N_CTX", ""}, {"TEMPERATURE", "warm"},
                          {"TEMPERATURE", "nan"}, {"RAG_ENABLED", "maybe"}, {"MAX_TOKENS", "99999999999"},
                          {"MODEL_FILE", "models/other.gguf"}, {"MODEL_FILE", "../llm.gguf"}, {"MODEL_FILE", ".."},
                          {"N_GPU_LAYERS", "-2"}, {"n_gpu_layers", "all"}, {"N_GPU_LAYERS", "1.5"}, {"N_GPU_LAYERS", ""}}) {
        // Caught by hand rather than with EXPECT_THROW because the message has to be examined as
        // well.
        try {
            build_settings({}, {{c.key, c.value}});
            ADD_FAILURE() << c.key << "=" << c.value << " was accepted";
        } catch (const brightwick::SettingsError& e) {
            // The message gives the setting in upper case even when the key was typed in lower
            // case, so the key is converted before the search. The cast to unsigned char is needed
            // because toupper is undefined for negative values.
            std::string upper = c.key;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_NE(std::string(e.what()).find(upper), std::string::npos) << e.what();
        }
    }
}

TEST(Settings, OcrPageBudget) {
    EXPECT_EQ(build_settings({}, {}).ocr_max_pages, 100);
    EXPECT_EQ(build_settings({{"OCR_MAX_PAGES", "7"}}, {}).ocr_max_pages, 7);
    // Zero is a valid budget and is kept as 0, not replaced by the default of 100.
    EXPECT_EQ(build_settings({}, {{"ocr_max_pages", "0"}}).ocr_max_pages, 0);
    EXPECT_THROW(build_settings({}, {{"OCR_MAX_PAGES", "all"}}), brightwick::SettingsError);
}

TEST(Settings, CorsOriginsList) {
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    // The value is cut at commas, each piece is trimmed and empty pieces are dropped: "a,   ,b "
    // gives "a", "   " and "b ", and so a and b. Order and duplicates are kept.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {",", {}},
        {"a,   ,b ", {"a", "b"}},
        {"http://localhost:3000", {"http://localhost:3000"}},
        {"b, a, b", {"b", "a", "b"}},
    };
    for (const auto& c : cases) {
        Settings s;
        // The field is set directly, since the list is worked out from the text when asked for and
        // not while the settings are built.
        s.cors_origins = c.value;
        EXPECT_EQ(s.cors_origins_list(), c.expected) << "'" << c.value << "'";
    }
}

// The names a service bound to another address on purpose answers to: read from ALLOWED_HOSTS in
// any case of the key, cut like the CORS origins, each name in lower case (Host names have no case).
TEST(Settings, AllowedHostsList) {
    EXPECT_TRUE(Settings{}.allowed_hosts_list().empty());
    const Settings s = build_settings({{"Allowed_Hosts", " Quillon.LAN, ,desk.local "}}, {});
    // The field keeps the text exactly as it was given; trimming and lower case happen in the list
    // alone.
    EXPECT_EQ(s.allowed_hosts, " Quillon.LAN, ,desk.local ");
    EXPECT_EQ(s.allowed_hosts_list(), (std::vector<std::string>{"quillon.lan", "desk.local"}));
}

TEST(Settings, EffectiveThreadCount) {
    Settings s;
    s.n_threads = 5;
    EXPECT_EQ(s.effective_n_threads(), 5);
    const unsigned cpus = brightwick::platform::logical_processors();
    // One processor is left free, but never fewer than one thread runs: 8 processors give 7
    // threads, and 1 gives 1. A count of 0 also gives 1.
    const int automatic = cpus == 0 ? 1 : std::max(1, static_cast<int>(cpus) - 1);
    // Zero and every negative number tried mean the same automatic choice.
    for (int n : {0, -1, -100}) {
        s.n_threads = n;
        EXPECT_EQ(s.effective_n_threads(), automatic) << n;
    }
}

#if defined(__linux__)
// A process held to a few processors (taskset, a container's CPU set) runs that many threads less
// one, not one per processor of the machine.
TEST(Settings, EffectiveThreadCountFollowsTheProcessorsAllowed) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // The numbers of the processors this process may use are collected first, because it may
    // already be confined and processor 0 need not be among them.
    std::vector<int> ids;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &allowed)) ids.push_back(i);
    }
    for (std::size_t n : {std::size_t{1}, std::size_t{3}}) {
        // A machine that allows fewer processors than this case needs skips it.
        if (n > ids.size()) continue;
        // Affinity is a thread's own on Linux: a thread of its own changes it and nothing else.
        std::thread([&] {
            cpu_set_t few;
            CPU_ZERO(&few);
            for (std::size_t i = 0; i < n; ++i) CPU_SET(ids[i], &few);
            // A pid of 0 means the calling thread, so the test's main thread keeps its own set.
            ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
            const unsigned processors = brightwick::platform::logical_processors();
            EXPECT_GE(processors, 1u) << n;
            EXPECT_LE(processors, n);
            // With 3 processors allowed at most 2 threads may run; with 1 the lower bound of one
            // thread applies.
            EXPECT_LE(Settings{}.effective_n_threads(), std::max(1, static_cast<int>(n) - 1)) << n;
        }).join();
    }
}
#endif

TEST(Settings, EnvFileSyntax) {
    TempDir dir;
    // One line for each form: a byte-order mark before the first comment, an export prefix, spaces
    // around the equals sign, both kinds of quotes, a comment after a value and a CR LF ending.
    // The last two lines set nothing and must not stop the reading.
    write_file(dir / ".env",
               "\xEF\xBB\xBF# Quillon settings\n"
               "\n"
               "export PORT=9100\n"
               "HOST = \"0.0.0.0\"\n"
               "CORS_ORIGINS='http://a, http://b'\n"
               "BRIGHTWICK_API_KEY=s3cret # trailing comment\n"
               "TEMPERATURE=0.2\r\n"
               "not a setting line\n"
               "=no key\n");
    const Variables entries = brightwick::config::read_env_file(dir / ".env");
    const Settings s = build_settings(entries, {});
    EXPECT_EQ(s.port, 9100);
    EXPECT_EQ(s.host, "0.0.0.0");
    // The quotes are removed and the comma inside them stays, so the one value still gives two
    // origins.
    EXPECT_EQ(s.cors_origins_list(), (std::vector<std::string>{"http://a", "http://b"}));
    EXPECT_EQ(s.brightwick_api_key.value_or("<absent>"), "s3cret");
    EXPECT_DOUBLE_EQ(s.temperature, 0.2);
    // A missing file gives no entries instead of an error, so a program without a .env file starts
    // on its defaults.
    EXPECT_TRUE(brightwick::config::read_env_file(dir / "missing.env").empty());
}

TEST(Settings, FindEnvPrefersTheResourceRootThenTheWorkingDirectory) {
    TempDir root, cwd;
    // The working directory belongs to the whole process, so it is remembered here to be restored
    // below.
    const auto previous_cwd = std::filesystem::current_path();
    brightwick::paths::set_resource_root_override(root.path());
    std::filesystem::current_path(cwd.path());

    // With no file in either place the answer is the bare relative name.
    EXPECT_EQ(brightwick::config::_find_env(), ".env");
    write_file(cwd / ".env", "PORT=1\n");
    // Compared with current_path() and not with cwd's own path, since the system may spell the
    // same directory differently, for example with symbolic links resolved.
    EXPECT_EQ(std::filesystem::path(brightwick::config::_find_env()), std::filesystem::current_path() / ".env");
    // Both files exist from here on, so this is the check that decides which one goes first.
    write_file(root / ".env", "PORT=2\n");
    EXPECT_EQ(std::filesystem::path(brightwick::config::_find_env()), root / ".env");

    // Done before cwd is destroyed: Windows does not let a directory be removed while it is a
    // process's working directory.
    std::filesystem::current_path(previous_cwd);
    brightwick::paths::set_resource_root_override(std::nullopt);
}

// Setting one key in a .env text: the lines that set it change in place, everything else stays
// byte for byte, and a key not yet set is added on a line of its own at the end.
TEST(Settings, WithEnvEntrySetsOneKeyAndKeepsTheRest) {
    using brightwick::config::with_env_entry;
    struct Case {
        const char* name;
        std::string text, expected;
    };
    // A line that sets the key is written anew as KEY=value, so its export prefix, spacing and
    // trailing comment go, while its line ending stays. Every copy of the key is changed, not just
    // one. An added line takes the ending the text already uses, and a last line without a break
    // gets one first, so "PORT=9100" does not run into the new entry.
    const Case cases[] = {
        {"empty file", "", "THINKING=on\n"},
        {"added at the end", "PORT=9100\n# comment\n", "PORT=9100\n# comment\nTHINKING=on\n"},
        {"last line without a break", "PORT=9100", "PORT=9100\nTHINKING=on\n"},
        {"replaced in place, any case", "# mine\nthinking = auto # default\nPORT=1\n", "# mine\nTHINKING=on\nPORT=1\n"},
        {"export prefix and every copy", "export THINKING=off\nX=1\nThinking=auto",
         "THINKING=on\nX=1\nTHINKING=on"},
        {"CR LF kept", "PORT=1\r\nTHINKING=off\r\n", "PORT=1\r\nTHINKING=on\r\n"},
        {"CR LF for an added line", "PORT=1\r\n", "PORT=1\r\nTHINKING=on\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBFTHINKING=off\n", "\xEF\xBB\xBFTHINKING=on\n"},
        {"comments and look-alikes untouched", "#THINKING=off\nTHINKING_X=1\nREASONING_BUDGET=5\n",
         "#THINKING=off\nTHINKING_X=1\nREASONING_BUDGET=5\nTHINKING=on\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_env_entry(c.text, "THINKING", "on"), c.expected) << c.name;
}

// A value written is read back as itself, quoted where it must be.
TEST(Settings, WithEnvEntryValuesReadBack) {
    // Each value holds something the .env syntax could misread: nothing at all, outer spaces, a
    // comment sign, either kind of quote, a back-slash or a tab.
    for (const std::string value :
         {"auto", "", "two words", " padded ", "a#b", "say \"hi\"", "it's", "C:\\dir", "a\tb"}) {
        const auto entries =
            brightwick::config::parse_env_text(brightwick::config::with_env_entry("X=1\n", "KEY", value));
        // Exactly two entries, X and then KEY: the value neither spilled into a line of its own
        // nor disturbed the entry before it. The size is asserted because entries[1] is read next.
        ASSERT_EQ(entries.size(), 2u) << value;
        EXPECT_EQ(entries[1], (std::pair<std::string, std::string>("KEY", value)));
    }
}

// The entry goes to the .env file the next start reads: the one found, else a new one at the
// resource root; a failed write leaves the file as it was.
TEST(Settings, WriteEnvEntryUpdatesTheFileTheNextStartReads) {
    TempDir root, cwd;
    const auto previous_cwd = std::filesystem::current_path();
    brightwick::paths::set_resource_root_override(root.path());
    std::filesystem::current_path(cwd.path());

    // Neither place has a file yet, so one is created at the resource root and its path returned.
    EXPECT_EQ(brightwick::config::write_env_entry("THINKING", "off"), root / ".env");
    EXPECT_EQ(quillon::testing::read_file(root / ".env"), "THINKING=off\n");
    EXPECT_EQ(build_settings(brightwick::config::read_env_file(root / ".env"), {}).thinking, "off");

    // With the root's file gone, the one in the working directory is found and edited. PORT must
    // survive, and no second file may appear at the root, where it would win at the next start.
    std::filesystem::remove(root / ".env");
    write_file(cwd / ".env", "PORT=9100\nTHINKING=on\n");
    EXPECT_EQ(brightwick::config::write_env_entry("THINKING", "auto"), std::filesystem::current_path() / ".env");
    EXPECT_EQ(quillon::testing::read_file(cwd / ".env"), "PORT=9100\nTHINKING=auto\n");
    EXPECT_FALSE(std::filesystem::exists(root / ".env"));

    // No .env file is left to find, and the root now names a folder that does not exist, so the
    // new file cannot be created. The folder is not made on the way; the call throws.
    brightwick::paths::set_resource_root_override(root / "missing");
    std::filesystem::remove(cwd / ".env");
    EXPECT_THROW(brightwick::config::write_env_entry("THINKING", "on"), std::system_error);

    std::filesystem::current_path(previous_cwd);
    brightwick::paths::set_resource_root_override(std::nullopt);
}

// get_settings() keeps its record for the life of the process; each test runs in a process of its
// own, so this sees a fresh accessor.
TEST(Settings, GetSettingsFailsTheSameWayTwiceThenBuildsOnce) {
    // An empty resource root, so that no .env file there can take part.
    TempDir root;
    brightwick::paths::set_resource_root_override(root.path());
    {
        quillon::testing::ScopedEnv port("PORT", "not-a-number");
        EXPECT_THROW(brightwick::config::get_settings(), brightwick::SettingsError);
        // A failed build leaves no record behind: the second call tries again and throws the same
        // error, and the accessor still works once the value is corrected.
        EXPECT_THROW(brightwick::config::get_settings(), brightwick::SettingsError);
    }
    quillon::testing::ScopedEnv port("PORT", "8800");
    const Settings& first = brightwick::config::get_settings();
    EXPECT_EQ(first.port, 8800);
    // The record was built with 8800, so a later change of the environment must not reach it. The
    // address is compared as well, which shows that it is the same object and not an equal copy.
    quillon::testing::ScopedEnv later("PORT", "8900");
    EXPECT_EQ(&brightwick::config::get_settings(), &first);
    EXPECT_EQ(brightwick::config::get_settings().port, 8800);
    brightwick::paths::set_resource_root_override(std::nullopt);
}
