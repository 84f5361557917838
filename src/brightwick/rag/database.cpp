#include "brightwick/rag/database.h"

#include <sqlite3.h>

namespace brightwick::rag::db {
namespace {

constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kBeginRead = "BEGIN DEFERRED";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db_, "cannot prepare a statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::string_view text) {
    // SQLITE_STATIC: the caller keeps the text alive until the statement has run.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        fail(db_, "cannot bind a value");
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "database statement failed");
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_index(std::string_view column) {
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i)
        if (const char* name = sqlite3_column_name(stmt_, i); name && column == name) return i;
    throw DatabaseError("no column named " + std::string(column) + " in the result");
}

std::int64_t Statement::get_int(std::string_view column) {
    return sqlite3_column_int64(stmt_, column_index(column));
}

std::optional<std::int64_t> Statement::get_optional_int(std::string_view column) {
    const int i = column_index(column);
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
}

std::string Statement::get_text(std::string_view column) { return std::string(get_text_view(column)); }

std::string_view Statement::get_text_view(std::string_view column) {
    const int i = column_index(column);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string_view();
}

Connection::Connection(const std::filesystem::path& path, int busy_timeout_ms) {
    const std::u8string name = path.u8string();
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw DatabaseError("cannot open " + path.filename().string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() {
    cache_.clear();  // SQLite closes no connection that still has statements
    sqlite3_close(db_);
}

void Connection::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "database statement failed");
}

std::int64_t Connection::changes() { return sqlite3_changes64(db_); }

CachedStatement Connection::cached(const char* sql) {
    for (auto& [text, st] : cache_)
        if (text == sql) return CachedStatement(*st);
    auto st = std::make_unique<Statement>(db_, sql);
    Statement& ref = *st;
    cache_.emplace_back(sql, std::move(st));
    return CachedStatement(ref);
}

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
    conn_.cached(mode == Mode::write ? kBeginWrite : kBeginRead)->step();
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        conn_.cached(kRollback)->step();
    } catch (...) {
        // SQLite has already rolled back a transaction whose statement failed this way.
    }
}

void Transaction::commit() {
    conn_.cached(kCommit)->step();
    open_ = false;
}

}  // namespace brightwick::rag::db
