// A small SQLite layer for the knowledge base: one connection, prepared statements with bound
// values (kept prepared by the connection for reuse), rows read by column name, and a transaction
// guard. sqlite3.h stays inside database.cpp. Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brightwick::rag::db {

// A failed SQLite call; the message carries SQLite's own description.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1. Text is copied by SQLite only when it needs to keep it, so the
    // bound text must live until the statement has been stepped.
    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t value);
    // Runs the statement to its next row; false when it has finished.
    bool step();
    // Makes the statement ready to run again with new values.
    void reset();

    // Values of the current row, by column name.
    std::int64_t get_int(std::string_view column);
    // Nothing for SQL NULL.
    std::optional<std::int64_t> get_optional_int(std::string_view column);
    std::string get_text(std::string_view column);
    // The text of the current row without a copy; valid until the next step() or reset().
    std::string_view get_text_view(std::string_view column);

private:
    int column_index(std::string_view column);

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// A statement from a connection's cache, lent for one use: reset (and its values unbound) when the
// loan ends, also by an exception, so that a statement waiting in the cache never keeps a read
// transaction open, which would hold off other connections' writes.
class CachedStatement {
public:
    explicit CachedStatement(Statement& st) noexcept : _st(&st) {}
    ~CachedStatement() { _st->reset(); }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    Statement& operator*() const noexcept { return *_st; }
    Statement* operator->() const noexcept { return _st; }

private:
    Statement* _st;
};

class Connection {
public:
    // Opens (creating when missing) the database at `path`. A statement that meets a lock held by
    // another connection retries for up to `busy_timeout_ms` before it fails.
    Connection(const std::filesystem::path& path, int busy_timeout_ms);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const char* sql);
    // Rows changed by the last INSERT, UPDATE or DELETE that finished on this connection.
    std::int64_t changes();
    Statement prepare(const char* sql) { return Statement(_db, sql); }
    // `sql` prepared once per connection and kept for the next call with the same text; a statement
    // that the schema has changed under is prepared again by SQLite when it runs.
    CachedStatement cached(const char* sql);

private:
    sqlite3* _db = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> _cache;
};

// Begins a transaction; rolls it back on destruction unless commit() was called. A write
// transaction takes the write lock up front; a read transaction takes the read lock at its first
// statement and keeps it to the end, so that its statements see one state of the database and pay
// for the lock once.
class Transaction {
public:
    enum class Mode { write, read };
    explicit Transaction(Connection& conn, Mode mode = Mode::write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& _conn;
    bool _open = true;
};

}  // namespace brightwick::rag::db
