#include "brightwick/rag/index.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/rag/database.h"
#include "brightwick/rag/model_file.h"
#include "brightwick/rag/tfidf.h"

#include <algorithm>
#include <stdexcept>

namespace brightwick::rag {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS chunks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "doc_name TEXT NOT NULL, "
    "chunk_idx INTEGER NOT NULL, "
    "text TEXT NOT NULL, "
    "metadata TEXT DEFAULT '{}')";
// Added to databases made before chunks kept their page (no such column yet).
constexpr const char* kTableInfo = "PRAGMA table_info(chunks)";
constexpr const char* kAddPageColumn = "ALTER TABLE chunks ADD COLUMN page INTEGER";
constexpr const char* kAnyChunk = "SELECT 1 FROM chunks LIMIT 1";
constexpr const char* kSelectIds = "SELECT id FROM chunks ORDER BY id ASC";
constexpr const char* kInsertChunk =
    "INSERT INTO chunks (doc_name, chunk_idx, text, metadata, page) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kSelectRows = "SELECT id, text FROM chunks ORDER BY id ASC";
constexpr const char* kSelectChunk = "SELECT doc_name, text, page FROM chunks WHERE id = ?1";
// A document's page count is in its chunks' metadata; rows whose metadata is not JSON, or holds no
// whole number there, have none.
constexpr const char* kSelectDocuments =
    "SELECT doc_name, COUNT(*) AS chunks, "
    "MAX(CASE WHEN json_valid(metadata) AND json_type(metadata, '$.pages') = 'integer' "
    "THEN json_extract(metadata, '$.pages') END) AS pages "
    "FROM chunks GROUP BY doc_name ORDER BY MIN(id) ASC";
constexpr const char* kDeleteDocument = "DELETE FROM chunks WHERE doc_name = ?1";
constexpr const char* kCountChunks = "SELECT COUNT(*) AS total_chunks FROM chunks";
constexpr const char* kCountDocs = "SELECT COUNT(DISTINCT doc_name) AS total_docs FROM chunks";
constexpr const char* kDeleteAll = "DELETE FROM chunks";

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get_logger("brightwick.rag.index");
    return instance;
}

// Text stored in the database is valid UTF-8, so that it can be answered as JSON later.
std::string valid_text(std::string_view s) { return text::to_valid_utf8(s); }

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

RAGIndex::RAGIndex(std::filesystem::path data_dir) : _dir(std::move(data_dir)) {
    std::filesystem::create_directories(_dir);
    _db_path = _dir / DB_FILE;
    _tfidf_path = _dir / TFIDF_FILE;
    _matrix_path = _dir / MATRIX_FILE;
    _init_db();
    _load_index();
}

RAGIndex::~RAGIndex() = default;

db::Connection& RAGIndex::_conn() {
    if (!_db) _db = std::make_unique<db::Connection>(_db_path, BUSY_TIMEOUT_MS);
    return *_db;
}

template <class Fn>
decltype(auto) RAGIndex::_with_db(Fn&& fn) {
    try {
        return fn(_conn());
    } catch (...) {
        // Whatever state the failure left the connection in, the next operation starts afresh.
        _db.reset();
        throw;
    }
}

void RAGIndex::_init_db() {
    _with_db([](db::Connection& conn) {
        conn.exec(kCreateTable);
        // In a write transaction, so that two programs opening an old database at once add the
        // column once.
        db::Transaction tx(conn);
        bool has_page = false;
        {
            auto st = conn.cached(kTableInfo);
            while (st->step()) has_page = has_page || st->get_text_view("name") == "page";
        }
        if (!has_page) {
            conn.exec(kAddPageColumn);
            // Worth a line only when there were chunks to carry over: a new store gets the column
            // the same way, with nothing migrated.
            auto rows = conn.cached(kAnyChunk);
            if (rows->step()) logger()->info("Knowledge base: chunks now keep their page.");
        }
        tx.commit();
    });
}

void RAGIndex::_reset() {
    _vectorizer.reset();
    _matrix.reset();
    _ids.clear();
}

void RAGIndex::_remove_model_files() {
    std::filesystem::remove(_tfidf_path);
    std::filesystem::remove(_matrix_path);
}

void RAGIndex::_load_index() {
    if (!file_exists(_tfidf_path) || !file_exists(_matrix_path)) return;
    try {
        LoadedModel loaded = load_model_file(_tfidf_path);
        const auto cols = static_cast<std::uint32_t>(loaded.model.terms().size());
        auto matrix = std::make_unique<SparseMatrix>(load_matrix_file(_matrix_path, loaded.stamp, cols));
        std::vector<std::int64_t> ids;
        _with_db([&](db::Connection& conn) {
            auto st = conn.cached(kSelectIds);
            while (st->step()) ids.push_back(st->get_int("id"));
        });
        // A row count that differs from the matrix (rows added or removed by another instance
        // since the fit) is accepted: queries only consider positions both cover, and the next
        // refit restores agreement.
        _vectorizer = std::make_unique<TfidfVectorizer>(std::move(loaded.model));
        _matrix = std::move(matrix);
        _ids = std::move(ids);
        logger()->info("RAG index loaded: {} chunks.", _ids.size());
    } catch (const std::exception& e) {
        logger()->warn("Failed to load RAG index ({}); starting fresh.", e.what());
        _reset();
    }
}

void RAGIndex::_save_index(const TfidfVectorizer& vectorizer, const SparseMatrix& matrix) {
    std::uint64_t stamp = 0;
    PendingFile model_file = write_model_file(_tfidf_path, vectorizer, &stamp);
    PendingFile matrix_file = write_matrix_file(_matrix_path, matrix, stamp);
    // Both files are complete before either replaces its predecessor. Should the second rename fail
    // (or the program stop between the two), the pair on disk carries different stamps and the next
    // load starts fresh instead of mixing two fits.
    matrix_file.commit();
    model_file.commit();
}

void RAGIndex::_rebuild() {
    // The fit reads the rows straight from the statement, so the texts are never all held at once.
    // The new fit replaces the current one only once it is saved: after a failure, memory and files
    // both keep the previous fit.
    std::vector<std::int64_t> ids;
    auto vectorizer = std::make_unique<TfidfVectorizer>(TfidfParams{});
    auto matrix = std::make_unique<SparseMatrix>(_with_db([&](db::Connection& conn) {
        auto st = conn.cached(kSelectRows);
        return vectorizer->fit_transform_from([&](std::string_view& text) {
            if (!st->step()) return false;
            ids.push_back(st->get_int("id"));
            text = st->get_text_view("text");
            return true;
        });
    }));
    if (ids.empty()) {
        // Nothing left to answer from: the model of rows that are gone would only mislead.
        _reset();
        _remove_model_files();
        return;
    }
    _save_index(*vectorizer, *matrix);
    _vectorizer = std::move(vectorizer);
    _matrix = std::move(matrix);
    _ids = std::move(ids);
    ++_fits;
    logger()->info("RAG index rebuilt: {} chunks.", _ids.size());
}

namespace {

void check_document(const std::vector<std::string>& chunks, const std::vector<std::optional<int>>& pages,
                    const nlohmann::json& metadata) {
    if (!metadata.is_null() && !metadata.is_object()) throw std::invalid_argument("chunk metadata must be a JSON object");
    if (!pages.empty() && pages.size() != chunks.size()) throw std::invalid_argument("one page per chunk, or none at all");
}

constexpr const char* kSavepoint = "SAVEPOINT document";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT document";
constexpr const char* kRollbackSavepoint = "ROLLBACK TO SAVEPOINT document";

}  // namespace

void RAGIndex::_insert_rows(db::Connection& conn, const std::string& doc_name, const std::vector<std::string>& chunks,
                            const std::vector<std::optional<int>>& pages, const nlohmann::json& metadata) {
    const std::string metadata_text = metadata.is_null() || metadata.empty() ? "{}" : metadata.dump();
    const std::string name = valid_text(doc_name);
    auto st = conn.cached(kInsertChunk);
    std::string chunk;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunk = valid_text(chunks[i]);
        st->bind(1, name);
        st->bind(2, static_cast<std::int64_t>(i));
        st->bind(3, chunk);
        st->bind(4, metadata_text);
        if (!pages.empty() && pages[i]) st->bind(5, static_cast<std::int64_t>(*pages[i]));  // else NULL
        st->step();
        st->reset();
    }
}

int RAGIndex::_store(const std::string& doc_name, const std::vector<std::string>& chunks,
                     const std::vector<std::optional<int>>& pages, const nlohmann::json& metadata) {
    check_document(chunks, pages, metadata);
    _with_db([&](db::Connection& conn) {
        db::Transaction tx(conn);
        _insert_rows(conn, doc_name, chunks, pages, metadata);
        tx.commit();
    });
    return static_cast<int>(chunks.size());
}

std::vector<std::optional<std::string>> RAGIndex::store_documents(const std::vector<DocumentChunks>& documents) {
    std::vector<std::optional<std::string>> outcome(documents.size());
    std::lock_guard lock(_mutex);
    _with_db([&](db::Connection& conn) {
        db::Transaction tx(conn);
        for (std::size_t d = 0; d < documents.size(); ++d) {
            const DocumentChunks& doc = documents[d];
            try {
                check_document(doc.chunks, doc.pages, doc.metadata);
            } catch (const std::invalid_argument& e) {
                outcome[d] = e.what();
                continue;
            }
            conn.cached(kSavepoint)->step();
            try {
                _insert_rows(conn, doc.doc_name, doc.chunks, doc.pages, doc.metadata);
                conn.cached(kReleaseSavepoint)->step();
            } catch (const std::exception& e) {
                outcome[d] = e.what();
                // Undoes this document's rows only; the savepoint is then let go of.
                conn.cached(kRollbackSavepoint)->step();
                conn.cached(kReleaseSavepoint)->step();
            }
        }
        tx.commit();
    });
    return outcome;
}

int RAGIndex::add_chunks(const std::string& doc_name, const std::vector<std::string>& chunks,
                         const nlohmann::json& metadata) {
    std::lock_guard lock(_mutex);
    const int stored = _store(doc_name, chunks, {}, metadata);
    _rebuild();
    return stored;
}

int RAGIndex::store_chunks(const std::string& doc_name, const std::vector<std::string>& chunks,
                           const std::vector<std::optional<int>>& pages, const nlohmann::json& metadata) {
    std::lock_guard lock(_mutex);
    return _store(doc_name, chunks, pages, metadata);
}

void RAGIndex::refit() {
    std::lock_guard lock(_mutex);
    _rebuild();
}

std::vector<DocumentInfo> RAGIndex::documents() {
    std::lock_guard lock(_mutex);
    std::vector<DocumentInfo> out;
    _with_db([&](db::Connection& conn) {
        auto st = conn.cached(kSelectDocuments);
        while (st->step()) out.push_back({st->get_text("doc_name"), st->get_int("chunks"), st->get_optional_int("pages")});
    });
    return out;
}

std::int64_t RAGIndex::remove_document(const std::string& doc_name) {
    const std::string name = valid_text(doc_name);
    std::lock_guard lock(_mutex);
    const std::int64_t removed = _with_db([&](db::Connection& conn) {
        db::Transaction tx(conn);
        {
            auto st = conn.cached(kDeleteDocument);
            st->bind(1, name);
            st->step();
        }
        const std::int64_t n = conn.changes();
        tx.commit();
        return n;
    });
    if (removed == 0) return 0;
    logger()->info("Removed {} chunks of '{}'.", removed, name);
    _rebuild();
    return removed;
}

std::uint64_t RAGIndex::fit_count() {
    std::lock_guard lock(_mutex);
    return _fits;
}

std::vector<RetrievalHit> RAGIndex::query(std::string_view text, int top_k) {
    std::lock_guard lock(_mutex);
    if (top_k <= 0 || !_vectorizer || !_matrix || _ids.empty()) return {};
    const SparseVector q = _vectorizer->transform(text);
    if (q.empty()) return {};

    // Only positions that both the id list and the matrix cover can be scored and looked up.
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(_ids.size(), _matrix->rows));
    const auto best = top_scores(*_matrix, q, limit, static_cast<std::size_t>(top_k), MIN_SCORE);

    std::vector<RetrievalHit> hits;
    if (best.empty()) return hits;
    _with_db([&](db::Connection& conn) {
        db::Transaction tx(conn, db::Transaction::Mode::read);  // one read lock for all lookups
        auto st = conn.cached(kSelectChunk);
        for (const auto& [row, score] : best) {
            st->bind(1, _ids[row]);
            if (st->step()) {
                const std::optional<std::int64_t> page = st->get_optional_int("page");
                hits.push_back({st->get_text("doc_name"), st->get_text("text"), std::min(score, 1.0),
                                page ? std::optional<int>(static_cast<int>(*page)) : std::nullopt});
            }
            st->reset();
        }
        tx.commit();
    });
    return hits;
}

Stats RAGIndex::stats() {
    std::lock_guard lock(_mutex);
    Stats s{};
    _with_db([&](db::Connection& conn) {
        if (auto st = conn.cached(kCountChunks); st->step()) s.total_chunks = st->get_int("total_chunks");
        if (auto st = conn.cached(kCountDocs); st->step()) s.total_docs = st->get_int("total_docs");
    });
    return s;
}

void RAGIndex::clear() {
    std::lock_guard lock(_mutex);
    _with_db([](db::Connection& conn) {
        conn.cached(kDeleteAll)->step();  // a single statement outside a transaction commits by itself
    });
    _reset();
    _remove_model_files();
    logger()->info("RAG index cleared.");
}

bool RAGIndex::fitted() {
    std::lock_guard lock(_mutex);
    return _vectorizer && _matrix && !_ids.empty();
}

}  // namespace brightwick::rag
