/*
 * Finds, stores and selects the GGUF file to run, with the file system as the only lasting state.
 * resolve_model_path tries a configured name or, when none is given, the stored choice, and falls
 * back to ensure_model_in_data_dir, which copies the installed model on first need.
 * import_model_file adds further files, by hard link where possible and by copy otherwise. Copies
 * are built under a temporary name and renamed last, so a model's final name does not appear on a
 * half-written copy.
 */
#include "brightwick/models/models.h"

#include "brightwick/core/durable_file.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/platform.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace brightwick::models {
namespace {

using paths::path_from_utf8;
using paths::utf8_path;

// The static is initialised on the first call, once even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get_logger("brightwick.models");
    return instance;
}

constexpr const char* kChoiceFileName = "chosen_model.txt";

// Looks at the last extension only: "Model.GGUF" passes, while an unfinished "model.gguf.part"
// does not.
bool is_gguf_name(const fs::path& path) { return text::ascii_lower(utf8_path(path.extension())) == ".gguf"; }

// Whether two files are one: the same file, or a copy made by import_model_file (same size and
// modification time).
bool same_model_file(const fs::path& a, const fs::path& b) {
    // Any query that fails counts as "not the same", so an import then picks a fresh name instead
    // of taking an unrelated file for its own.
    std::error_code ec;
    // Also true for two hard links to one file, which is how a linked import is recognised when it
    // is repeated.
    if (fs::equivalent(a, b, ec)) return true;
    const auto size_a = fs::file_size(a, ec);
    if (ec) return false;
    const auto size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b) return false;
    const auto time_a = fs::last_write_time(a, ec);
    if (ec) return false;
    const auto time_b = fs::last_write_time(b, ec);
    return !ec && time_a == time_b;
}

// Copies source into `file` piece by piece, reporting progress and checking `cancel` after each
// piece; the file is finished (written out and flushed) but not yet renamed.
void copy_with_progress(const fs::path& source, durable::PendingFile& file, const ProgressCallback& progress,
                        const std::atomic<bool>* cancel) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + utf8_path(source));
    const std::uint64_t total = fs::file_size(source);
    std::uint64_t done = 0;
    // 4 MiB, which is also the most that is copied between two looks at `cancel`. A 10 MiB file is
    // read as 4, 4 and 2 MiB.
    std::vector<char> buffer(4u << 20);
    while (in) {
        if (cancel && cancel->load()) throw std::runtime_error("Cancelled.");
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        // The last short read already ends the stream's good state but still delivers bytes, so
        // the count decides, not the state. A file of exactly 8 MiB needs a third read, which
        // returns 0 and stops here.
        if (got <= 0) break;
        file.write(buffer.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
        if (progress) progress(done, total);
    }
    // Reaching the end sets only the eof and fail bits; the bad bit means a real read error, and
    // the copy must not be finished then.
    if (in.bad()) throw std::runtime_error("Cannot read " + utf8_path(source));
    file.finish();
}

}  // namespace

std::string model_url() {
    if (auto url = platform::get_env("QUILLON_MODEL_URL"); url && !url->empty()) return *url;
    return MODEL_URL;
}

fs::path models_dir(const fs::path& data_dir) { return data_dir / "models"; }
fs::path get_bundled_models_dir() { return paths::get_resource_root() / "assets" / "models"; }
std::string get_model_filename() { return "llm.gguf"; }

fs::path ensure_model_in_data_dir(const fs::path& data_dir) {
    const fs::path models = models_dir(data_dir);
    fs::create_directories(models);
    const fs::path dest = models / get_model_filename();
    // An existing file wins without being compared to the installed one, so a downloaded model is
    // not overwritten.
    if (fs::exists(dest)) return dest;

    const fs::path bundled = get_bundled_models_dir() / get_model_filename();
    if (!fs::exists(bundled)) throw ModelNotFoundError();

    const fs::path tmp = fs::path(dest).replace_extension(".tmp");
    try {
        // A copy left by an earlier run that stopped midway goes first (it may be read-only): the
        // MinGW C++ library refuses to copy over an existing file even when told to overwrite.
        std::error_code stale;
        fs::permissions(tmp, fs::perms::owner_write, fs::perm_options::add, stale);
        fs::remove(tmp, stale);
        fs::copy_file(bundled, tmp);
        // Times before permissions: a read-only file's times may not be settable (Windows).
        platform::copy_file_times(bundled, tmp);
        // Replaces the owner-write bit and whatever else the copy had with the installed file's
        // own permissions.
        fs::permissions(tmp, fs::status(bundled).permissions(), fs::perm_options::replace);
        fs::rename(tmp, dest);
    } catch (...) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        // Rethrows the original exception, so callers see the real cause once the partial copy is
        // gone.
        throw;
    }
    return dest;
}

// Only the first line counts, trimmed; whether the named file still exists is for
// resolve_model_path to check.
std::optional<std::string> read_model_choice(const fs::path& data_dir) {
    std::ifstream in(data_dir / kChoiceFileName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string name;
    std::getline(in, name);
    name = text::trim(name);
    if (name.empty()) return std::nullopt;
    return name;
}

void write_model_choice(const std::string& file_name, const fs::path& data_dir) {
    const fs::path& dir = data_dir;
    fs::create_directories(dir);
    durable::write_file(dir / (std::string(kChoiceFileName) + ".tmp"), dir / kChoiceFileName, file_name + "\n");
}

std::vector<fs::path> list_model_files(const fs::path& data_dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error-code forms keep this from throwing on file system errors: a missing folder gives
    // an empty list, and an error midway ends the walk with the files found so far.
    for (fs::directory_iterator it(models_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so an entry whose type cannot be read is skipped without ending
        // the loop.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && is_gguf_name(it->path())) files.push_back(it->path());
    }
    // Directory iteration has no defined order, so the list is sorted to stay the same between
    // calls.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return files;
}

// A configured file that is missing leads straight to the default model; the stored choice is
// consulted only when `model_file` is empty.
fs::path resolve_model_path(const std::string& model_file, const fs::path& data_dir) {
    std::error_code ec;
    if (!model_file.empty()) {
        const fs::path named = path_from_utf8(model_file);
        const fs::path path = named.is_absolute() ? named : models_dir(data_dir) / named;
        if (fs::is_regular_file(path, ec)) return path;
        logger()->warn("The model file named by MODEL_FILE is missing: {} \u2014 using the default model.",
                          utf8_path(path));
    } else if (const auto chosen = read_model_choice(data_dir)) {
        // filename() drops any folders from the stored text: "sub/a.gguf" is looked up as
        // models/a.gguf.
        const fs::path path = models_dir(data_dir) / path_from_utf8(*chosen).filename();
        if (fs::is_regular_file(path, ec)) return path;
        logger()->warn("The chosen model file is missing: {} \u2014 using the default model.", utf8_path(path));
    }
    return ensure_model_in_data_dir(data_dir);
}

fs::path import_model_file(const fs::path& source, const fs::path& data_dir, const ProgressCallback& progress,
                           const std::atomic<bool>* cancel) {
    const fs::path models = models_dir(data_dir);
    fs::create_directories(models);
    std::error_code ec;
    if (fs::equivalent(source.parent_path(), models, ec)) return source;

    // The first free name, or the one that already holds this very file.
    const fs::path stem = source.stem();
    const fs::path extension = source.extension();
    fs::path dest = models / source.filename();
    // If a.gguf is taken by a different file, "a (2).gguf" is tried, then "a (3).gguf". Each taken
    // name is compared too, so importing the same file again returns its earlier copy instead of
    // adding another.
    for (int n = 2; fs::exists(dest, ec); ++n) {
        if (same_model_file(source, dest)) return dest;
        dest = models / (utf8_path(stem) + " (" + std::to_string(n) + ")" + utf8_path(extension));
    }

    // A link needs no second copy of the data, but fails across volumes, for example; any failure
    // falls through to the copy below.
    fs::create_hard_link(source, dest, ec);
    if (!ec) {
        // Nothing was copied, so a single call with done equal to total tells the caller that the
        // import is complete.
        if (progress) {
            const std::uint64_t size = fs::file_size(dest, ec);
            progress(size, size);
        }
        return dest;
    }
    // Dropped before commit() (a failure, a cancel), the partial copy is removed.
    durable::PendingFile part(fs::path(dest) += ".part", dest);
    copy_with_progress(source, part, progress, cancel);
    // same_model_file compares modification times, so without this step a later import of the same
    // source would be stored again as "(2)". It comes before commit(), so the file has its times
    // when it gets its final name.
    platform::copy_file_times(source, part.temp());
    part.commit();
    return dest;
}

}  // namespace brightwick::models
