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
constexpr const char* kSelectIds = "SELECT id FROM chunks ORDER BY id ASC";
constexpr const char* kInsertChunk = "INSERT INTO chunks (doc_name, chunk_idx, text, metadata) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kSelectRows = "SELECT id, text FROM chunks ORDER BY id ASC";
constexpr const char* kSelectChunk = "SELECT doc_name, text FROM chunks WHERE id = ?1";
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
    _with_db([](db::Connection& conn) { conn.exec(kCreateTable); });
}

void RAGIndex::_reset() {
    _vectorizer.reset();
    _matrix.reset();
    _ids.clear();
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
    if (ids.empty()) return;
    _save_index(*vectorizer, *matrix);
    _vectorizer = std::move(vectorizer);
    _matrix = std::move(matrix);
    _ids = std::move(ids);
    logger()->info("RAG index rebuilt: {} chunks.", _ids.size());
}

int RAGIndex::add_chunks(const std::string& doc_name, const std::vector<std::string>& chunks,
                         const nlohmann::json& metadata) {
    if (!metadata.is_null() && !metadata.is_object())
        throw std::invalid_argument("chunk metadata must be a JSON object");
    const std::string metadata_text = metadata.is_null() || metadata.empty() ? "{}" : metadata.dump();
    const std::string name = valid_text(doc_name);

    std::lock_guard lock(mutex_);
    _with_db([&](db::Connection& conn) {
        db::Transaction tx(conn);
        auto st = conn.cached(kInsertChunk);
        std::string chunk;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            chunk = valid_text(chunks[i]);
            st->bind(1, name);
            st->bind(2, static_cast<std::int64_t>(i));
            st->bind(3, chunk);
            st->bind(4, metadata_text);
            st->step();
            st->reset();
        }
        tx.commit();
    });
    _rebuild();
    return static_cast<int>(chunks.size());
}

std::vector<RetrievalHit> RAGIndex::query(std::string_view text, int top_k) {
    std::lock_guard lock(mutex_);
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
            if (st->step()) hits.push_back({st->get_text("doc_name"), st->get_text("text"), std::min(score, 1.0)});
            st->reset();
        }
        tx.commit();
    });
    return hits;
}

Stats RAGIndex::stats() {
    std::lock_guard lock(mutex_);
    Stats s{};
    _with_db([&](db::Connection& conn) {
        if (auto st = conn.cached(kCountChunks); st->step()) s.total_chunks = st->get_int("total_chunks");
        if (auto st = conn.cached(kCountDocs); st->step()) s.total_docs = st->get_int("total_docs");
    });
    return s;
}

void RAGIndex::clear() {
    std::lock_guard lock(mutex_);
    _with_db([](db::Connection& conn) {
        conn.cached(kDeleteAll)->step();  // a single statement outside a transaction commits by itself
    });
    _reset();
    std::filesystem::remove(_tfidf_path);
    std::filesystem::remove(_matrix_path);
    logger()->info("RAG index cleared.");
}

bool RAGIndex::fitted() {
    std::lock_guard lock(mutex_);
    return _vectorizer && _matrix && !_ids.empty();
}

}  // namespace brightwick::rag
