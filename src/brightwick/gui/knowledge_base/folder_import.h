// Adding a whole folder to the knowledge base, without widgets: which files of a folder are taken,
// how the next group sent to the batch endpoint is sized, what each answer says, and the summary
// line at the end. The worker that runs an import lives in KnowledgeBase. Pure functions; any
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui {

// The files under a folder, recursively, in a stable order (names compared as text, a folder's
// own files before its subfolders' files); folders whose name starts with a dot are skipped, as
// are symbolic links. Files the extraction reads are `supported`, the rest `unsupported`. Folders
// that cannot be read are left out quietly.
struct FolderContents {
    std::vector<std::filesystem::path> supported;
    std::vector<std::filesystem::path> unsupported;
};
FolderContents scan_folder(const std::filesystem::path& folder);

// How many files the next request takes. A group ends at `kMaxGroupFiles`, at `kMaxGroupBytes`
// of files (always at least one file), or at `want` files; `want` follows the time the last group
// took, aiming at about one request per `kGroupTarget`: progress moves often, while the service
// refits its index once per request and not once per file.
struct GroupPlanner {
    static constexpr std::size_t kMinGroupFiles = 4;
    static constexpr std::size_t kMaxGroupFiles = 256;
    static constexpr std::uint64_t kMaxGroupBytes = std::uint64_t{32} << 20;
    static constexpr std::chrono::milliseconds kGroupTarget{1000};

    std::size_t want = 8;

    // The number of files, from the front of `sizes`, that the next group takes.
    std::size_t next(const std::vector<std::uint64_t>& sizes) const;
    // Adjusts `want` after a group of `files` files took `took`.
    void took(std::size_t files, std::chrono::milliseconds took);
};

// What the batch endpoint answered for one file.
struct FileOutcome {
    std::string doc_name;
    std::optional<long long> chunks_added;  // set when the file was added
    std::string error;                      // otherwise why not
};

// The per-file results of a batch answer's body, in order; nothing when the body is not such an
// answer (a refusal {"detail": ...} among others).
std::optional<std::vector<FileOutcome>> batch_outcomes(std::string_view body);

// The line shown when an import ends: "Added 3 files (41 chunks); 1 failed: a.txt (File too
// large.); 2 skipped as unsupported.", with "Cancelled after 5 of 9 files. " in front when it was
// cancelled.
struct ImportTotals {
    std::size_t files = 0;  // supported files found
    std::size_t done = 0;   // files sent and answered
    std::size_t added = 0;
    long long chunks = 0;
    std::vector<std::pair<std::string, std::string>> failed;  // name, reason
    std::size_t unsupported = 0;
    bool cancelled = false;
};
std::string import_summary(const ImportTotals& totals);

}  // namespace brightwick::gui
