/*
 * Wraps SQLite calls so that failures become DatabaseError and handles are released by
 * destructors. A Connection owns the handle and a cache of prepared statements; callers borrow
 * one, bind values, step through rows and read columns by name. Transaction runs its BEGIN, COMMIT
 * and ROLLBACK through the same cache. Statements use the connection's handle, so they must be
 * gone before it closes.
 */
#include "brightwick/rag/database.h"

#include "brightwick/core/path_text.h"

#include <sqlite3.h>

namespace brightwick::rag::db {
namespace {

// A transaction that starts by reading and then writes can be refused as busy without any waiting;
// asking for the write lock at BEGIN lets the busy timeout apply.
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kBeginRead = "BEGIN DEFERRED";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// SQLite keeps only the latest error per connection, so call this before anything else uses `db`.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

// Only the first statement in `sql` is compiled; Connection::exec runs several.
Statement::Statement(sqlite3* db, const char* sql) : _db(db) {
    if (sqlite3_prepare_v2(_db, sql, -1, &_stmt, nullptr) != SQLITE_OK) fail(_db, "cannot prepare a statement");
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

void Statement::bind(int index, std::string_view text) {
    // SQLITE_STATIC: the caller keeps the text alive until the statement has run.
    if (sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        fail(_db, "cannot bind a value");
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK) fail(_db, "cannot bind a value");
}

bool Statement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(_db, "database statement failed");
}

void Statement::reset() {
    // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
    // has already thrown.
    sqlite3_reset(_stmt);
    // Unbound parameters become NULL. RAGIndex::_insert_rows relies on this: a chunk without a
    // page must not inherit the previous chunk's.
    sqlite3_clear_bindings(_stmt);
}

// Result columns count from 0, unlike parameters, which count from 1. The match is exact, and the
// first of two equal names wins.
int Statement::column_index(std::string_view column) {
    const int n = sqlite3_column_count(_stmt);
    for (int i = 0; i < n; ++i)
        if (const char* name = sqlite3_column_name(_stmt, i); name && column == name) return i;
    throw DatabaseError("no column named " + std::string(column) + " in the result");
}

std::int64_t Statement::get_int(std::string_view column) {
    return sqlite3_column_int64(_stmt, column_index(column));
}

std::optional<std::int64_t> Statement::get_optional_int(std::string_view column) {
    const int i = column_index(column);
    // Checked first because sqlite3_column_int64 returns 0 for NULL, which would look like a
    // stored 0.
    if (sqlite3_column_type(_stmt, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(_stmt, i);
}

std::string Statement::get_text(std::string_view column) { return std::string(get_text_view(column)); }

std::string_view Statement::get_text_view(std::string_view column) {
    const int i = column_index(column);
    // The text is fetched before its length, since this call may convert the value and the byte
    // count must be that of the converted text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, i))) : std::string_view();
}

Connection::Connection(const std::filesystem::path& path, int busy_timeout_ms) {
    // SQLite takes file names as UTF-8, whatever the platform's own path encoding.
    const std::u8string name = path.u8string();
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still leave a handle that needs closing, and the destructor does not run
    // when a constructor throws. The message is copied first because it belongs to the handle.
    if (rc != SQLITE_OK) {
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw DatabaseError("cannot open " + paths::utf8_path(path.filename()) + ": " + message);
    }
    sqlite3_busy_timeout(_db, busy_timeout_ms);
}

Connection::~Connection() {
    _cache.clear();  // SQLite closes no connection that still has statements
    sqlite3_close(_db);
}

void Connection::exec(const char* sql) {
    if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(_db, "database statement failed");
}

std::int64_t Connection::changes() { return sqlite3_changes64(_db); }

// Statements are held by pointer, so a loan stays valid when the vector grows. Loans of the same
// text share one statement and must not overlap: the end of one would reset the other.
CachedStatement Connection::cached(const char* sql) {
    for (auto& [text, st] : _cache)
        if (text == sql) return CachedStatement(*st);
    auto st = std::make_unique<Statement>(_db, sql);
    Statement& ref = *st;
    _cache.emplace_back(sql, std::move(st));
    return CachedStatement(ref);
}

Transaction::Transaction(Connection& conn, Mode mode) : _conn(conn) {
    // The loan ends with this line, leaving the BEGIN statement reset. If BEGIN fails, the
    // constructor throws and no rollback is attempted.
    _conn.cached(mode == Mode::write ? kBeginWrite : kBeginRead)->step();
}

Transaction::~Transaction() {
    if (!_open) return;
    try {
        _conn.cached(kRollback)->step();
    } catch (...) {
        // SQLite has already rolled back a transaction whose statement failed this way.
    }
}

void Transaction::commit() {
    _conn.cached(kCommit)->step();
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
    _open = false;
}

}  // namespace brightwick::rag::db
