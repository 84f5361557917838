/*
 * Turns a folder into an import plan and the service's answers into text, with no threads or
 * widgets. A scan sorts files into those the extraction can read and the rest. The planner then
 * says how many of the remaining files the next request takes and adapts that number to the time
 * the last one needed. Each answer body becomes one outcome per entry, and the totals gathered
 * from these end as a single summary sentence.
 */
#include "brightwick/gui/knowledge_base/folder_import.h"

#include "brightwick/attachments/extract.h"
#include "brightwick/utils/paths.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace brightwick::gui {
namespace {

// Appends to `out` and calls itself for each subfolder, so one FolderContents collects the whole
// tree. A folder that cannot be opened adds nothing and does not stop its siblings.
void scan_into(const fs::path& folder, FolderContents& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> files, folders;
    for (const fs::directory_entry& entry : it) {
        std::error_code kind_ec;
        // Tested first because is_directory and is_regular_file follow links; a link back to a
        // parent folder would otherwise recurse without end.
        if (entry.is_symlink(kind_ec)) continue;
        if (entry.is_directory(kind_ec)) {
            if (!paths::utf8_path(entry.path().filename()).starts_with('.')) folders.push_back(entry.path());
        } else if (entry.is_regular_file(kind_ec)) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order, so sorting is what makes two scans of the same
    // folder agree.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& f : files) (attachments::is_supported_file(f) ? out.supported : out.unsupported).push_back(f);
    for (const fs::path& d : folders) scan_into(d, out);
}

}  // namespace

FolderContents scan_folder(const fs::path& folder) {
    FolderContents out;
    scan_into(folder, out);
    return out;
}

// Stops before the file that would pass the byte limit: sizes of 20, 10 and 5 MiB give 2, since 35
// exceeds 32. The first file is exempt, so a 50 MiB file goes alone instead of stalling the
// import. Empty `sizes` give 0.
std::size_t GroupPlanner::next(const std::vector<std::uint64_t>& sizes) const {
    const std::size_t limit = std::min({want, kMaxGroupFiles, sizes.size()});
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    while (n < limit && (n == 0 || bytes + sizes[n] <= kMaxGroupBytes)) bytes += sizes[n++];
    return n;
}

// Scales the group to the target time: 8 files in 200 ms suggest 40, but with `want` at 8 the cap
// gives 16; 8 files in 4000 ms suggest 2, raised to the minimum of 4. Time counts as at least 1
// ms, which avoids dividing by zero.
void GroupPlanner::took(std::size_t files, std::chrono::milliseconds took) {
    const double ms = std::max<double>(1.0, static_cast<double>(took.count()));
    const double ideal = static_cast<double>(files) * static_cast<double>(kGroupTarget.count()) / ms;
    // At most double from one group to the next, so one fast group of tiny files does not make the
    // next one huge.
    const double capped = std::min(ideal, 2.0 * static_cast<double>(std::max(files, want)));
    want = std::clamp(static_cast<std::size_t>(capped), kMinGroupFiles, kMaxGroupFiles);
}

// Parsing with exceptions off yields a discarded value for bad JSON, which fails the object test
// below.
std::optional<std::vector<FileOutcome>> batch_outcomes(std::string_view body) {
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto results = answer.find("results");
    if (results == answer.end() || !results->is_array()) return std::nullopt;
    std::vector<FileOutcome> out;
    for (const auto& item : *results) {
        FileOutcome o;
        // A malformed entry still yields an outcome, so the result keeps one element per entry, in
        // order.
        if (!item.is_object()) {
            o.error = "unreadable answer";
            out.push_back(std::move(o));
            continue;
        }
        if (const auto it = item.find("doc_name"); it != item.end() && it->is_string()) o.doc_name = it->get<std::string>();
        // An integer `chunks_added` decides success, even 0, and then any `error` beside it is
        // ignored.
        if (const auto it = item.find("chunks_added"); it != item.end() && it->is_number_integer())
            o.chunks_added = it->get<long long>();
        else if (const auto e = item.find("error"); e != item.end() && e->is_string())
            o.error = e->get<std::string>();
        else
            o.error = "unreadable answer";
        out.push_back(std::move(o));
    }
    return out;
}

// One added file with one chunk and nothing else reads "Added 1 file (1 chunk); 0 skipped as
// unsupported."
std::string import_summary(const ImportTotals& t) {
    std::string out;
    if (t.cancelled) out += "Cancelled after " + std::to_string(t.done) + " of " + std::to_string(t.files) + " files. ";
    out += "Added " + std::to_string(t.added) + (t.added == 1 ? " file (" : " files (") + std::to_string(t.chunks) +
           (t.chunks == 1 ? " chunk)" : " chunks)");
    if (!t.failed.empty()) {
        out += "; " + std::to_string(t.failed.size()) + " failed: ";
        for (std::size_t i = 0; i < t.failed.size(); ++i) {
            if (i) out += ", ";
            out += t.failed[i].first + " (" + t.failed[i].second + ")";
        }
    }
    out += "; " + std::to_string(t.unsupported) + " skipped as unsupported.";
    return out;
}

}  // namespace brightwick::gui
