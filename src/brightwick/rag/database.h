// A small SQLite layer for the knowledge base: one connection, prepared statements with bound
// values, rows read by column name, and a transaction guard. sqlite3.h stays inside database.cpp.
// Objects are used by one thread at a time; a connection lives for one index operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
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
    std::string get_text(std::string_view column);

private:
    int column_index(std::string_view column);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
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
    Statement prepare(const char* sql) { return Statement(db_, sql); }

private:
    sqlite3* db_ = nullptr;
};

// Begins a write transaction at once (taking the write lock up front); rolls it back on destruction
// unless commit() was called.
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& conn_;
    bool open_ = true;
};

}  // namespace brightwick::rag::db
