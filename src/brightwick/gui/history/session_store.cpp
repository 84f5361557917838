/*
 * Keeps each conversation as a JSON file named after its id, and turns those files into `Session`
 * records and back. On the way in, bytes pass the read, the UTF-8 and JSON checks and the member
 * checks before a `Session` exists; one failure drops the whole file. On the way out, the id is
 * checked again, because it becomes part of a path. `SessionStore` shares two things between calls
 * under its mutex: the readings of the last listing and the ids already handed out. A new
 * conversation gets its stamp first and its file only when it is saved.
 */
#include "brightwick/gui/history/session_store.h"
#include "brightwick/gui/common/clock_text.h"

#include "brightwick/core/durable_file.h"
#include "brightwick/core/json_writer.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <mutex>
#include <map>
#include <stdexcept>
#include <system_error>

namespace brightwick::gui {
namespace {

using json = nlohmann::ordered_json;

// The id is joined to the history folder as `{id}.json`, so a separator in it would point to
// another folder. Both parsing and saving rely on this check.
bool is_plain_file_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// Only `id` is required: an absent `title`, `created` or `messages` passes. `created` may also be
// null, but a null `title` is refused. One bad message rejects the whole record.
bool valid_members(const json& record) {
    const auto id = record.find("id");
    if (id == record.end() || !id->is_string() || !is_plain_file_name(id->get_ref<const std::string&>())) return false;
    if (const auto title = record.find("title"); title != record.end() && !title->is_string()) return false;
    if (const auto created = record.find("created");
        created != record.end() && !created->is_string() && !created->is_null())
        return false;
    if (const auto messages = record.find("messages"); messages != record.end()) {
        if (!messages->is_array()) return false;
        for (const auto& m : *messages) {
            if (!m.is_object()) return false;
            const auto role = m.find("role");
            const auto content = m.find("content");
            if (role == m.end() || !role->is_string() || content == m.end() || !content->is_string()) return false;
        }
    }
    return true;
}

// `ok` tells a failed read from an empty file, since both return an empty string. An empty file is
// a successful read that parse_session then turns down.
std::string read_file(const std::filesystem::path& path, bool& ok) {
    ok = false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ok = !in.bad();
        return bytes;
    } catch (const std::exception&) {
        // An unreadable entry is skipped like any other unusable file.
        return {};
    }
}

// Only the last extension counts, so "a.json.tmp" is no match, and neither is a file named just
// ".json", which has no extension. "A.JSON" matches on Windows only.
bool is_json_name(const std::filesystem::path& name) {
#ifdef _WIN32
    const std::string ext = text::ascii_lower(paths::utf8_path(name.extension()));
#else
    const std::string ext = paths::utf8_path(name.extension());
#endif
    return ext == ".json" && paths::utf8_path(name.stem()).size() + ext.size() == paths::utf8_path(name).size();
}

}  // namespace

// Empty when the record has no text id; save_session refuses such a record.
std::string Session::id() const {
    const auto it = record.find("id");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Session::title_or_chat() const {
    const auto it = record.find("title");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("Chat");
}

std::string Session::created() const {
    const auto it = record.find("created");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<llm::Message> Session::messages() const {
    std::vector<llm::Message> out;
    const auto it = record.find("messages");
    if (it == record.end() || !it->is_array()) return out;
    out.reserve(it->size());
    for (const auto& m : *it) {
        // Parsed records hold only objects here, but `record` is public and can be filled in other
        // ways. A skipped entry shifts the later ones, so positions in the result need not match
        // those in the record.
        if (!m.is_object()) continue;
        const auto role = m.find("role");
        const auto content = m.find("content");
        out.push_back({role != m.end() && role->is_string() ? role->get<std::string>() : std::string(),
                       content != m.end() && content->is_string() ? content->get<std::string>() : std::string()});
        // Files written before answers kept their sources have none; anything but texts is ignored.
        if (const auto sources = m.find("sources"); sources != m.end() && sources->is_array())
            for (const auto& name : *sources)
                if (name.is_string()) out.back().sources.push_back(name.get<std::string>());
        // A thinking model's reasoning, with the seconds it took where they were taken; absent from
        // files written before replies kept it, and ignored when not of its kind.
        if (const auto reasoning = m.find("reasoning"); reasoning != m.end() && reasoning->is_string())
            out.back().reasoning = reasoning->get<std::string>();
        // The range is checked before narrowing to int: 3000000000 is ignored rather than wrapped.
        // A time without reasoning text is dropped too.
        if (const auto seconds = m.find("reasoning_seconds");
            !out.back().reasoning.empty() && seconds != m.end() && seconds->is_number_integer()) {
            const long long value = seconds->get<long long>();
            if (value >= 0 && value <= std::numeric_limits<int>::max())
                out.back().reasoning_seconds = static_cast<int>(value);
        }
    }
    return out;
}

std::string serialize_session(const nlohmann::ordered_json& record, std::string_view newline) {
    // Where a record was read from is never part of it.
    if (record.contains("_file")) {
        // The record is const, so the member is taken out of a copy; the copy is made only when
        // there is something to remove.
        json copy = record;
        copy.erase("_file");
        return text::json_text(copy, text::session_file_style(newline));
    }
    return text::json_text(record, text::session_file_style(newline));
}

std::optional<Session> parse_session(std::string_view bytes, const std::filesystem::path& file) {
    // The JSON parser would skip a byte-order mark silently, so it has to be refused before
    // parsing.
    if (bytes.starts_with("\xEF\xBB\xBF") || !text::is_valid_utf8(bytes)) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, which the next line tests.
    json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object() || !valid_members(parsed)) return std::nullopt;
    Session session;
    session.record = std::move(parsed);
    // The path comes from the caller; a `_file` member inside the file has no say in it.
    session.record.erase("_file");
    session.file = file;
    return session;
}

SessionStamp make_stamp(std::chrono::system_clock::time_point when) {
    // Rounding down, not toward zero, keeps the remainder between 0 and 999999 microseconds, even
    // for times before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    const std::tm local = local_time(t);
    char id[32];
    std::strftime(id, sizeof id, "%Y-%m-%d_%H-%M-%S", &local);
    char created[48];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S", &local);
    std::string created_text = created;
    if (micros != 0) {
        char fraction[32];
        // The zero padding carries the value: 250 microseconds become ".000250", while ".250"
        // would read as a quarter of a second.
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        created_text += fraction;
    }
    return {id, created_text};
}

// Ends only once `taken` returns false. Id and `created` are rebuilt together from the moved time,
// so they stay in step, and the fraction is kept: 09.5 seconds becomes 10.5.
SessionStamp new_session_stamp(std::chrono::system_clock::time_point now,
                               const std::function<bool(const std::string&)>& taken) {
    SessionStamp stamp = make_stamp(now);
    while (taken(stamp.id)) {
        now += std::chrono::seconds(1);
        stamp = make_stamp(now);
    }
    return stamp;
}

std::optional<std::string> derived_title(const std::vector<llm::Message>& history) {
    if (history.empty()) return std::nullopt;
    // The first user message decides, wherever it stands; a history without one falls through to
    // "Chat".
    for (const auto& m : history)
        if (m.role == "user") return text::truncate(m.content, 40);
    return std::string("Chat");
}

SessionStore::SessionStore(std::filesystem::path history_dir) : _dir(std::move(history_dir)) {}

std::filesystem::path SessionStore::get_history_dir() const {
    // Does nothing when the folder exists and throws filesystem_error when it cannot be created,
    // which also ends the listing, saving or stamping that asked for it.
    std::filesystem::create_directories(_dir);
    return _dir;
}

// An error ends the walk without throwing, so a missing folder gives an empty list. The order is
// unspecified, and a directory named "x.json" is included; load_all_sessions sorts the list and
// read_file turns such entries away.
std::vector<std::filesystem::path> session_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_json_name(it->path().filename())) files.push_back(it->path());
    }
    return files;
}

std::vector<SessionPtr> SessionStore::load_all_sessions() {
    std::vector<std::filesystem::path> files = session_files(get_history_dir());
    // Ids start with the year and have zero-padded parts, so descending name order is newest
    // first.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
#ifdef _WIN32
        return _wcsicmp(a.filename().c_str(), b.filename().c_str()) > 0;
#else
        return a.filename().native() > b.filename().native();
#endif
    });
    // The sidebar lists the directory again after every save, rename and opening, so unchanged
    // files come from their last reading. Every caller gets records of its own.
    std::lock_guard lock(_mutex);
    // Filled afresh on each call and swapped in at the end, so readings of deleted files do not
    // pile up.
    std::map<std::filesystem::path, Reading> seen;

    std::vector<SessionPtr> sessions;
    sessions.reserve(files.size());
    for (const auto& file : files) {
        std::error_code ec_time, ec_size;
        // Time and size are taken before the content. If the file changes in between, the older
        // stamp is stored, and the next listing sees a difference and reads it again.
        const auto modified = std::filesystem::last_write_time(file, ec_time);
        const auto size = std::filesystem::file_size(file, ec_size);
        const bool stamped = !ec_time && !ec_size;
        Reading reading;
        if (auto it = _readings.find(file); stamped && it != _readings.end() && it->second.modified == modified && it->second.size == size) {
            reading = std::move(it->second);
        } else {
            bool ok = false;
            const std::string bytes = read_file(file, ok);
            // A failed read is not remembered and is tried again next time, whereas a file that
            // was read but did not parse is stored without a session and skipped until it changes.
            if (!ok) continue;
            reading = {modified, size, parse_session(bytes, file)};
        }
        // Copies the whole record, so edits by the caller do not reach the stored reading. It must
        // come before the move below empties `reading`.
        if (reading.session) sessions.push_back(std::make_shared<Session>(*reading.session));
        if (stamped) seen.emplace(file, std::move(reading));
    }
    _readings = std::move(seen);
    return sessions;
}

// The path follows the id, not `session.file`, and the session is left unchanged: after a first
// save its `file` is still empty, which is why delete_session can also build the path from the id.
void SessionStore::save_session(const Session& session) const {
    const std::string id = session.id();
    if (!is_plain_file_name(id)) throw std::runtime_error("Invalid conversation id: '" + id + "'");
    const std::filesystem::path dir = get_history_dir();
    const std::filesystem::path target = dir / (id + ".json");
    // The temporary name does not end in ".json", so a left-over one is never listed.
    const std::filesystem::path temp = dir / (id + ".json.tmp");
    const std::string text = serialize_session(session.record);
    // Flushed to the disk before and after the rename: a crash right after a save leaves the old
    // conversation or the new one, never an empty file under its name.
    try {
        durable::write_file(temp, target, text);
    } catch (const std::system_error& e) {
        throw std::runtime_error("Cannot write " + paths::utf8_path(target) + ": " + e.code().message());
    }
}

void SessionStore::delete_session(const Session& session) const {
    const std::filesystem::path path =
        session.file.empty() ? get_history_dir() / (session.id() + ".json") : session.file;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (!exists) return;
    std::filesystem::remove(path);  // throws filesystem_error when it cannot be removed
}

SessionStamp SessionStore::stamp_new_session(std::chrono::system_clock::time_point now) {
    const std::filesystem::path dir = get_history_dir();
    // Held across both the search and the insert, so two threads cannot settle on the same id. Two
    // calls within second 09 get 09 and 10. Ids stay in the set for the store's lifetime, even
    // after their conversation is deleted.
    std::lock_guard lock(_mutex);
    const SessionStamp stamp = new_session_stamp(now, [&](const std::string& id) {
        std::error_code ec;
        return _issued_ids.contains(id) || std::filesystem::exists(dir / (id + ".json"), ec);
    });
    _issued_ids.insert(stamp.id);
    return stamp;
}

}  // namespace brightwick::gui
