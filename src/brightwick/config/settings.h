// The one configuration record of the process, read from the environment and an optional .env
// file. Built once by get_settings() and never changed afterwards, so it is read from any thread
// without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brightwick::config {

struct Settings {
    bool openai_compat_enabled = true;
    bool rag_enabled = true;
    std::string host = "127.0.0.1";
    int port = 8765;
    std::optional<std::string> brightwick_api_key;
    std::string cors_origins;
    int n_ctx = 4096;
    int n_threads = 0;
    // Layers of the model to put on a GPU device: -1 all of them when there is one, 0 none (the
    // CPU alone), else that many (the last ones).
    int n_gpu_layers = -1;
    double temperature = 0.7;
    int max_tokens = 2048;
    int model_idle_minutes = 15;
    std::int64_t max_upload_bytes = 20971520;
    int rag_chunk_size = 512;
    int rag_chunk_overlap = 64;
    // The model to run when set: a file name in the models folder or an absolute path. Empty: the
    // model chosen in the window, else llm.gguf.
    std::string model_file;
    // Whether a thinking model reasons before it answers: "auto" (the model's own default), "on" or
    // "off" (the chat template's switch, where it has one).
    std::string thinking = "auto";
    // Tokens of reasoning after which a thinking model is made to answer; -1: no limit.
    int reasoning_budget = -1;
    // Further names, comma-separated, that requests may give in their Host header when the service
    // is bound to another address on purpose (a name of this machine on the local network). The
    // bound address, localhost, 127.0.0.1 and [::1] are always accepted.
    std::string allowed_hosts;
    // Pages without a text layer that one extraction reads by OCR; the rest are left out, and the
    // answer says so. 0 or less: none.
    int ocr_max_pages = 100;

    // cors_origins cut at commas, items trimmed, empty items dropped; order and duplicates kept.
    std::vector<std::string> cors_origins_list() const;
    // allowed_hosts cut the same way, each name in lower case.
    std::vector<std::string> allowed_hosts_list() const;

    // n_threads when positive; otherwise the logical processors minus one, at least 1 (2
    // processors are assumed when the number is unknown).
    int effective_n_threads() const;
};

// The variables a record is built from: name → value, as the process sees them.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Entries of a .env file in file order. Blank lines and '#' comments are ignored, an "export "
// prefix is tolerated, values may be quoted; a line without '=' is ignored. A missing or
// unreadable file has no entries.
Variables read_env_file(const std::filesystem::path& path);

// The same for the file's bytes: invalid UTF-8 becomes U+FFFD and a leading byte-order mark is
// dropped before the lines are read.
Variables parse_env_text(std::string_view bytes);

// `file_text`, a .env file's text, with `key` set to `value`: each line that sets the key (matched without
// regard to case, an "export " prefix too) becomes KEY=value in its place, every other line stays
// byte for byte, and a key the text does not set is added at its end. The value is quoted where it
// would not read back as itself.
std::string with_env_entry(std::string_view file_text, std::string_view key, std::string_view value);

// Sets `key` to `value` in the .env file that the next start reads (_find_env(), or a new file at
// the resource root when there is none), through a temporary file and a rename. Returns the file's
// path. Throws std::system_error when it cannot be written.
std::filesystem::path write_env_entry(std::string_view key, std::string_view value);

// Builds a record: defaults, then the .env entries, then the environment (which wins). Keys match
// field names without regard to case; unknown keys are ignored. Throws SettingsError naming the
// field when a value does not convert.
Settings build_settings(const Variables& env_file_entries, const Variables& environment);

// The keys the record reads, in upper case and in alphabetical order ("BRIGHTWICK_API_KEY", …).
std::vector<std::string> setting_keys();

// The path of the .env file to read (the relative ".env" when no candidate exists).
std::filesystem::path _find_env();

// The process-wide record, built on first successful call. A failed build stores nothing, so the
// next call tries again.
const Settings& get_settings();

}  // namespace brightwick::config
