// The persistent knowledge base: every chunk of every ingested document in an SQLite database
// ("rag_meta.db", table `chunks`, the source of truth), a TF-IDF model fitted over all stored chunks,
// and the answer to a question: the stored chunks most similar to it.
//
// The model is refitted over the whole store after every change (once per batch: store_chunks adds
// without a refit, refit() follows) and cached in two files beside the database ("tfidf.joblib",
// "tfidf_matrix.joblib"; format in model_file.h), so a restarted program answers at once. Damaged
// or foreign cache files are logged and ignored; the next addition rewrites them.
//
// Each chunk remembers the page its first character comes from (column `page`, NULL for sources
// without pages); a database made before pages were kept gains the column when it is first opened.
// A document's page count, for sources that have pages, is kept in its chunks' metadata
// ({"pages": n}).
//
// Thread-safe: the operations of one instance are mutually exclusive, so a query never sees a
// model, matrix and id list from different fits. Several instances (also in several processes) may
// share one directory and see each other's writes at once; each instance keeps one database
// connection (opened at construction, with its statements prepared once), which waits a bounded
// time for a lock held by another and holds no lock between operations. Database failures are
// thrown to the caller as they are; the connection that failed is closed and the next operation
// opens a new one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::rag {

namespace db {
class Connection;
}
class TfidfVectorizer;
struct SparseMatrix;

// One answer of a query: the chunk's document, its full stored text, the cosine similarity
// (between 1e-09 and 1), and the 1-based page of its first character where the source has pages.
struct RetrievalHit {
    std::string doc_name;
    std::string text;
    double score;
    std::optional<int> page = std::nullopt;
};

// One document's rows as store_documents takes them: its chunks, the page of each (empty: none
// known), and the metadata stored with each row (a JSON object or null).
struct DocumentChunks {
    std::string doc_name;
    std::vector<std::string> chunks;
    std::vector<std::optional<int>> pages = {};
    nlohmann::json metadata = nlohmann::json::object();
};

// One stored document: every chunk stored under one name, and its page count where known.
struct DocumentInfo {
    std::string doc_name;
    std::int64_t chunks;
    std::optional<std::int64_t> pages;

    bool operator==(const DocumentInfo&) const = default;
};

struct Stats {
    std::int64_t total_chunks;
    std::int64_t total_docs;
};

class RAGIndex {
public:
    static constexpr const char* DB_FILE = "rag_meta.db";
    static constexpr const char* TFIDF_FILE = "tfidf.joblib";
    static constexpr const char* MATRIX_FILE = "tfidf_matrix.joblib";
    // How long a statement waits for a lock held by another connection.
    static constexpr int BUSY_TIMEOUT_MS = 5000;
    // Scores below this are no match.
    static constexpr double MIN_SCORE = 1e-9;

    // Opens or creates the knowledge base in `data_dir` (created with its parents when missing) and
    // loads the cached model when both files are present and readable.
    explicit RAGIndex(std::filesystem::path data_dir);
    ~RAGIndex();
    RAGIndex(const RAGIndex&) = delete;
    RAGIndex& operator=(const RAGIndex&) = delete;

    // Stores `chunks` under `doc_name` in one transaction (rolled back entirely when an insert
    // fails), then refits over every stored row. `metadata` must be a JSON object (or null); it is
    // stored with each row. Returns chunks.size(). When the refit or saving the model fails, the rows
    // stay stored, the error is thrown, and both the model in memory and the files keep the
    // previous fit.
    int add_chunks(const std::string& doc_name, const std::vector<std::string>& chunks,
                   const nlohmann::json& metadata = nlohmann::json::object());

    // Stores `chunks` under `doc_name` in one transaction, like add_chunks, but leaves the model as
    // it is: several documents are stored and then fitted once by refit(). `pages`, when not empty,
    // holds the page of each chunk (same length as `chunks`). Returns chunks.size().
    int store_chunks(const std::string& doc_name, const std::vector<std::string>& chunks,
                     const std::vector<std::optional<int>>& pages = {},
                     const nlohmann::json& metadata = nlohmann::json::object());

    // Stores several documents without a refit, each in a savepoint of its own inside one
    // transaction: a document whose rows cannot be stored is rolled back alone and the others are
    // committed together, so a batch pays for one commit (one set of disk flushes) instead of one
    // per document. Per document, in order: nothing when stored, else the failure's message.
    // Throws, storing nothing, when the transaction itself cannot begin or commit.
    std::vector<std::optional<std::string>> store_documents(const std::vector<DocumentChunks>& documents);

    // Fits the model over every stored row and saves it; with no row left, forgets the model and
    // removes its files. Failures as for add_chunks.
    void refit();

    // The stored documents, one per name, in the order of their first chunk.
    std::vector<DocumentInfo> documents();

    // Deletes every chunk stored under `doc_name` in one transaction and refits once; returns the
    // number deleted. An unknown name deletes nothing, returns 0 and does not refit.
    std::int64_t remove_document(const std::string& doc_name);

    // How many fits this instance has made since it was opened.
    std::uint64_t fit_count();

    // At most `top_k` hits, best first; equal scores keep the order of storage (older chunk first).
    // Nothing for an empty index, for top_k <= 0, or for a text sharing no term with the store.
    // Rows deleted since the last fit (by another instance) are skipped.
    std::vector<RetrievalHit> query(std::string_view text, int top_k = 4);

    // Counts read from the database, never from the model.
    Stats stats();

    // Deletes every row, forgets the model and removes both model files. Ids are never reused.
    void clear();

    // True when a model is loaded and covers at least one chunk.
    bool fitted();

private:
    // The instance's connection, opened when there is none; used under _mutex only.
    db::Connection& _conn();
    // Runs fn(connection); when it throws, the connection is dropped before the exception goes on.
    template <class Fn>
    decltype(auto) _with_db(Fn&& fn);
    void _init_db();
    void _load_index();
    void _save_index(const TfidfVectorizer& vectorizer, const SparseMatrix& matrix);
    void _rebuild();
    void _reset();
    void _remove_model_files();
    int _store(const std::string& doc_name, const std::vector<std::string>& chunks,
               const std::vector<std::optional<int>>& pages, const nlohmann::json& metadata);
    // Inserts one document's rows on `conn`, inside a transaction the caller holds.
    static void _insert_rows(db::Connection& conn, const std::string& doc_name, const std::vector<std::string>& chunks,
                             const std::vector<std::optional<int>>& pages, const nlohmann::json& metadata);

    std::filesystem::path _dir;
    std::filesystem::path _db_path, _tfidf_path, _matrix_path;
    std::unique_ptr<TfidfVectorizer> _vectorizer;
    std::unique_ptr<SparseMatrix> _matrix;
    std::vector<std::int64_t> _ids;
    std::unique_ptr<db::Connection> _db;
    std::uint64_t _fits = 0;
    std::mutex _mutex;
};

}  // namespace brightwick::rag
