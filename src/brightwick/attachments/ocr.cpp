#include "brightwick/attachments/ocr.h"

#include "brightwick/attachments/process.h"
#include "brightwick/core/log.h"
#include "brightwick/core/open_file.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <mutex>
#include <system_error>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get_logger("brightwick.attachments.extract");
    return instance;
}

// What the probe decided, plus the test hooks. `probe_mutex` is held for a whole probe, `mutex`
// only while fields are read or written; outside the test hooks the fields change once.
struct EngineState {
    std::mutex probe_mutex;
    std::mutex mutex;
    bool probed = false;
    bool TESSERACT_AVAILABLE = false;  // the process-wide availability flag
    fs::path command;                  // the executable every recognition runs
    bool data_beside = false;          // a bundled engine with its tessdata folder beside it
    std::optional<fs::path> search_start;
    std::chrono::milliseconds time_limit = kDefaultOcrTimeLimit;
};

EngineState& engine() {
    static EngineState state;
    return state;
}

// The names a bundled engine may have. Elsewhere than on Windows a "tesseract.exe" is most likely
// the Windows build placed in the tree, so only files this system can execute count there.
bool is_bundled_engine(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
#if defined(_WIN32)
    return true;
#else
    using fs::perms;
    const perms p = fs::status(file, ec).permissions();
    return !ec && (p & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
#endif
}

std::optional<fs::path> bundled_in(const fs::path& dir) {
#if defined(_WIN32)
    const char* const names[] = {"tesseract.exe"};
#else
    const char* const names[] = {"tesseract", "tesseract.exe"};
#endif
    for (const char* name : names) {
        const fs::path candidate = dir / "vendor" / "tesseract" / name;
        if (is_bundled_engine(candidate)) return candidate;
    }
    return std::nullopt;
}

// Standard error of the engine as one line: its lines joined with "; ", shortened when long.
std::string one_line(const std::string& err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string line = text::trim(std::string_view(err).substr(start, end - start));
        if (!line.empty()) {
            if (!out.empty()) out += "; ";
            out += line;
        }
        start = end + 1;
    }
    if (text::length(out) > 400) out = text::truncate(out, 400) + "...";
    return text::to_valid_utf8(out);
}

std::string describe_failure(const fs::path& command, const ProcessResult& r, std::chrono::milliseconds limit) {
    const std::string name = paths::utf8_path(command.filename());
    if (r.timed_out)
        return name + " did not finish within " + std::to_string(limit.count()) + " ms and was stopped";
    std::string what = r.exit_code < 0 ? name + " was ended by a signal"
                                       : name + " exited with status " + std::to_string(r.exit_code);
    if (const std::string detail = one_line(r.err); !detail.empty()) what += ": " + detail;
    return what;
}

}  // namespace

std::optional<fs::path> _get_tesseract_cmd() {
    std::error_code ec;
    if (paths::is_packaged_build()) {
        const fs::path installed = paths::get_resource_root() / "vendor" / "tesseract" / "tesseract.exe";
        if (fs::is_regular_file(installed, ec)) return installed;
    }

    fs::path dir;
    {
        EngineState& s = engine();
        std::lock_guard lock(s.mutex);
        dir = s.search_start ? *s.search_start : platform::executable_path().parent_path();
    }
    if (dir.empty()) return std::nullopt;
    for (;;) {
        if (auto found = bundled_in(dir)) {
            logger()->debug("Found bundled Tesseract at: {}", paths::utf8_path(*found));
            return found;
        }
        const fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
    return std::nullopt;
}

bool _configure_tesseract() {
    EngineState& s = engine();
    // One probe per process: a thread that arrives while it runs waits for its outcome.
    std::lock_guard probing(s.probe_mutex);
    {
        std::lock_guard lock(s.mutex);
        if (s.probed) return s.TESSERACT_AVAILABLE;
    }
    // The means of running the engine (the process runner) is part of this program, so the probe
    // cannot find it missing; what remains is finding the executable and asking for its version.
    fs::path command;
    if (auto bundled = _get_tesseract_cmd()) {
        command = *bundled;
        logger()->debug("Tesseract binary: {}", paths::utf8_path(command));
    } else {
        command = "tesseract";
        logger()->debug("Tesseract not bundled \u2014 relying on system PATH");
    }

    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(s.mutex);
        limit = s.time_limit;
    }
    bool available = false;
    try {
        const ProcessResult r = run_process(command, {"--version"}, limit);
        if (r.exit_code == 0 && !r.timed_out)
            available = true;
        else
            logger()->warn("Tesseract not available: {}", describe_failure(command, r, limit));
    } catch (const std::exception& e) {
        logger()->warn("Tesseract not available: {}", text::to_valid_utf8(e.what()));
    }

    std::error_code ec;
    const bool data_beside = command.has_parent_path() && fs::is_directory(command.parent_path() / "tessdata", ec);
    std::lock_guard lock(s.mutex);
    s.probed = true;
    s.TESSERACT_AVAILABLE = available;
    s.command = command;
    s.data_beside = data_beside;
    return available;
}

std::pair<std::string, bool> extract_image_ocr(const fs::path& path, const StopCheck& stop) {
    if (!_configure_tesseract()) return {"", false};
    std::string image;
    try {
        image = read_binary_file(path);
    } catch (const std::exception& e) {
        logger()->error("OCR failed: {}", text::to_valid_utf8(e.what()));
        return {"", true};
    }
    return recognise_image(std::move(image), stop);
}

std::pair<std::string, bool> recognise_image(std::string image, const StopCheck& stop) {
    throw_if_stopped(stop);
    if (!_configure_tesseract()) return {"", false};
    fs::path command;
    std::chrono::milliseconds limit;
    bool data_beside = false;
    {
        EngineState& s = engine();
        std::lock_guard lock(s.mutex);
        command = s.command;
        limit = s.time_limit;
        data_beside = s.data_beside;
    }
    try {
        // The image travels on standard input and no file name reaches the engine's command line:
        // on Windows that line reaches it in the ANSI code page, which cannot spell every folder.
        // For the same reason a bundled engine is started in its own folder and finds its language
        // data there by a relative name (left to itself it would look for it by its own narrow
        // path).
        ProcessInput input{std::move(image), {}, stop};
        std::vector<std::string> args;
        if (data_beside) {
            input.working_directory = command.parent_path();
            args = {"--tessdata-dir", "tessdata"};
        }
        args.insert(args.end(), {"stdin", "stdout"});
        const ProcessResult r = run_process(command, args, limit, input);
        if (r.stopped) throw ExtractionStopped();
        if (r.timed_out || r.exit_code != 0) {
            logger()->error("OCR failed: {}", describe_failure(command, r, limit));
            return {"", true};
        }
        return {text::trim(text::to_valid_utf8(r.out)), true};
    } catch (const ExtractionStopped&) {
        throw;
    } catch (const std::exception& e) {
        logger()->error("OCR failed: {}", text::to_valid_utf8(e.what()));
        return {"", true};
    }
}

void _set_tesseract_search_start(std::optional<fs::path> dir) {
    EngineState& s = engine();
    std::lock_guard lock(s.mutex);
    s.search_start = std::move(dir);
}

void _reset_tesseract_probe() {
    EngineState& s = engine();
    std::lock_guard lock(s.mutex);
    s.probed = false;
    s.TESSERACT_AVAILABLE = false;
    s.command.clear();
    s.data_beside = false;
}

void _set_ocr_time_limit(std::chrono::milliseconds limit) {
    EngineState& s = engine();
    std::lock_guard lock(s.mutex);
    s.time_limit = limit;
}

}  // namespace brightwick::attachments
