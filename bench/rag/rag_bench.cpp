// The C++ side of the knowledge-base benchmark (run_bench.py drives it beside the reference
// implementation). Builds a store of N chunks from the corpus, then measures, in this process:
//   - refit: RAGIndex::add_chunks with no new chunk, i.e. read every row, fit, save both files;
//   - fit: TfidfVectorizer::fit_transform over the texts already in memory;
//   - query: RAGIndex::query(question, 4) for every question, including the row lookups.
// Peak memory is the process's high-water mark of resident memory during the step (reset before it
// through /proc/self/clear_refs), also given as the increase over the resident size before it.
// Prints one JSON object. Linux only.
#include "brightwick/rag/database.h"
#include "brightwick/rag/index.h"
#include "brightwick/rag/ingest.h"
#include "brightwick/rag/tfidf.h"

#include <malloc.h>
#include <time.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace rag = brightwick::rag;
using Clock = std::chrono::steady_clock;

namespace {

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
    return -1;
}

// Resets the high-water mark of resident memory and returns the current resident size (MiB).
double reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:") / 1024.0;
}
double peak_mib() { return status_kb("VmHWM:") / 1024.0; }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor time of this process: on a shared machine it moves less with the neighbours' load than
// the wall clock does.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

constexpr const char* kInsert = "INSERT INTO chunks (doc_name, chunk_idx, text, metadata) VALUES (?1, ?2, ?3, '{}')";
constexpr const char* kSelectTexts = "SELECT text FROM chunks ORDER BY id";

// Fills a new store with the first `n` chunks of the corpus (documents cut with the defaults). Rows
// go in directly, in one transaction, so that the store is not refitted once per document.
void build_store(const std::filesystem::path& dir, const std::string& corpus, std::size_t n) {
    std::filesystem::remove_all(dir);
    { rag::RAGIndex index(dir); }
    rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 5000);
    rag::db::Transaction tx(conn);
    auto st = conn.prepare(kInsert);
    std::ifstream in(corpus);
    std::size_t stored = 0;
    for (std::string line; stored < n && std::getline(in, line);) {
        const auto doc = nlohmann::json::parse(line);
        const std::string name = doc.at("name");
        const auto chunks = rag::chunk_text(doc.at("text").get<std::string>());
        for (std::size_t i = 0; i < chunks.size() && stored < n; ++i, ++stored) {
            st.bind(1, name);
            st.bind(2, static_cast<std::int64_t>(i));
            st.bind(3, chunks[i]);
            st.step();
            st.reset();
        }
    }
    tx.commit();
    if (stored < n) throw std::runtime_error("the corpus holds only " + std::to_string(stored) + " chunks");
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus, questions_path, dir, out_path;
    std::size_t n = 20'000;
    int repeats = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--corpus") corpus = v;
        else if (k == "--questions") questions_path = v;
        else if (k == "--chunks") n = std::stoul(v);
        else if (k == "--dir") dir = v;
        else if (k == "--repeats") repeats = std::stoi(v);
        else if (k == "--out") out_path = v;
    }
    if (corpus.empty() || questions_path.empty() || dir.empty()) {
        std::cerr << "usage: rag_bench --corpus FILE --questions FILE --dir DIR [--chunks N] [--repeats R] [--out FILE]\n";
        return 2;
    }
    nlohmann::json questions;
    std::ifstream(questions_path) >> questions;

    build_store(dir, corpus, n);
    nlohmann::json result = {{"side", "quillon"}, {"chunks", n}};

    // Refit over the store; the first one is measured for memory (no earlier fit is held then).
    rag::RAGIndex index(dir);
    std::vector<double> refit_s, refit_cpu_s;
    for (int r = 0; r < repeats; ++r) {
        const double rss0 = reset_peak();
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        index.add_chunks("unused", {});
        refit_cpu_s.push_back(cpu_seconds() - c0);
        refit_s.push_back(seconds_since(t0));
        if (r == 0) {
            result["refit_peak_mib"] = peak_mib();
            result["refit_peak_increase_mib"] = peak_mib() - rss0;
        }
    }
    result["refit_s"] = median(refit_s);
    result["refit_cpu_s"] = median(refit_cpu_s);
    result["model_files_mib"] = (std::filesystem::file_size(std::filesystem::path(dir) / rag::RAGIndex::TFIDF_FILE) +
                                 std::filesystem::file_size(std::filesystem::path(dir) / rag::RAGIndex::MATRIX_FILE)) /
                                1048576.0;

    // Questions, timed one by one over several rounds.
    std::vector<double> query_ms;
    nlohmann::json hits = nlohmann::json::array();
    const double q_cpu0 = cpu_seconds();
    for (int r = 0; r < std::max(repeats, 5); ++r) {
        for (const auto& q : questions) {
            const auto t0 = Clock::now();
            const auto found = index.query(q.get<std::string>(), 4);
            query_ms.push_back(seconds_since(t0) * 1000);
            if (r == 0) {
                nlohmann::json list = nlohmann::json::array();
                for (const auto& h : found) list.push_back({{"doc", h.doc_name}, {"text", h.text}, {"score", h.score}});
                hits.push_back(list);
            }
        }
    }
    result["query_cpu_ms_mean"] = (cpu_seconds() - q_cpu0) * 1000 / static_cast<double>(query_ms.size());
    std::sort(query_ms.begin(), query_ms.end());
    double sum = 0;
    for (double v : query_ms) sum += v;
    result["query_ms_mean"] = sum / static_cast<double>(query_ms.size());
    result["query_ms_p50"] = query_ms[query_ms.size() / 2];
    result["query_ms_p95"] = query_ms[query_ms.size() * 95 / 100];
    result["hits"] = hits;

    // The fit alone, over texts already in memory.
    std::vector<std::string> texts;
    {
        rag::db::Connection conn(std::filesystem::path(dir) / rag::RAGIndex::DB_FILE, 5000);
        auto st = conn.prepare(kSelectTexts);
        while (st.step()) texts.push_back(st.get_text("text"));
    }
    std::vector<double> fit_s, fit_cpu_s;
    for (int r = 0; r < repeats; ++r) {
        rag::SparseMatrix m;
        const double rss0 = reset_peak();
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        rag::TfidfVectorizer v;
        m = v.fit_transform(texts);
        fit_cpu_s.push_back(cpu_seconds() - c0);
        fit_s.push_back(seconds_since(t0));
        if (r == 0) {
            result["fit_peak_increase_mib"] = peak_mib() - rss0;
            result["vocabulary"] = v.terms().size();
            result["nnz"] = m.nnz();
        }
    }
    result["fit_s"] = median(fit_s);
    result["fit_cpu_s"] = median(fit_cpu_s);

    const std::string text = result.dump();
    if (out_path.empty()) {
        std::cout << text << "\n";
    } else {
        std::ofstream(out_path) << text;
    }
    return 0;
}
