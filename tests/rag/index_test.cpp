/*
 * Runs RAGIndex against real directories, where chunks are rows of an SQLite table and a fit over
 * those rows yields a TF-IDF model and a matrix, kept in memory and in two files. add_chunks
 * stores and refits in one call, while store_chunks and store_documents leave the fit alone, so
 * tests using them call refit before they query. Many tests reach around the index, through a
 * second connection or by altering the model files, to make table, files and memory disagree, then
 * check what a query, a reopening or the next addition makes of it. Tests share no state, since
 * each works in temporary directories of its own.
 */
#include "brightwick/rag/index.h"

#include "brightwick/rag/database.h"
#include "brightwick/rag/model_file.h"

#include "testing/durable_steps.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace rag = brightwick::rag;
namespace fs = std::filesystem;
using quillon::testing::LogCapture;
using quillon::testing::read_file;
using quillon::testing::TempDir;
using quillon::testing::write_file;

namespace {

// Keeps the order of the hits, so comparing the result with a list checks the ranking as well as
// the content.
std::vector<std::string> texts_of(const std::vector<rag::RetrievalHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.text);
    return out;
}

// Reads the table through a connection of its own, not through the index. The ids come back
// ascending, so callers may take back() as the largest.
std::vector<std::int64_t> stored_ids(const TempDir& dir) {
    rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 1000);
    auto st = conn.prepare("SELECT id FROM chunks ORDER BY id");
    std::vector<std::int64_t> ids;
    while (st.step()) ids.push_back(st.get_int("id"));
    return ids;
}

// Changes the table behind the index's back: no refit follows, so a fit in memory or on disk still
// describes the rows as they were before. The connection closes on return and cannot hold a lock
// into the next step of the test.
void run_sql(const TempDir& dir, const char* sql) {
    rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 1000);
    conn.exec(sql);
}

// The fixture and its expected hits and scores come from the reference implementation:
// TfidfVectorizer(sublinear_tf=True, max_features=50000, ngram_range=(1, 2)) fitted over the eight
// texts, cosine similarity, scores below 1e-09 dropped.
TEST(RAGIndex, RankingAgreesWithTheReferenceImplementation) {
    // The position in this list is the number used in the cases below, because text i is stored
    // under the name "d" plus i. The last text has no token of two characters, the shortest the
    // reference's default token pattern accepts, so it adds no term but still counts as a document
    // in the idf weights.
    const std::vector<std::string> docs = {
        "The kettle boils water for tea. Green tea needs water below boiling.",
        "Black tea and green tea come from the same plant, Camellia sinensis.",
        "A bicycle chain needs oil; a dry chain wears the gears quickly.",
        "Oil the chain of the bicycle after riding in the rain.",
        "Το τσάι είναι ΖΕΣΤΟ ΝΕΡΟΣ και φύλλα.",
        "Чай заваривают горячей водой, зелёный чай — водой ниже кипения.",
        "Rain, rain, rain: the forecast says rain for the whole week.",
        "x",
    };
    struct Case {
        const char* question;
        std::vector<std::pair<int, double>> hits;  // document number, score
    };
    // The Greek score can be checked by hand: text 4 has 7 words and 6 word pairs, 13 different
    // terms found in no other text, so they weigh the same and each is 1/sqrt(13) = 0.277350098
    // after normalisation. It also needs lowercasing that turns a final capital sigma into the
    // final small form. In "tea tea tea" the pair "tea tea" is not in the vocabulary, which leaves
    // one term whose weight normalises to 1, as if "tea" had been asked once.
    const Case cases[] = {
        {"green tea water", {{0, 0.518474801}, {1, 0.315662744}}},
        {"oil the bicycle chain", {{3, 0.480035467}, {2, 0.402031701}, {6, 0.050626205}, {1, 0.029019907}, {0, 0.028840327}}},
        {"rain", {{6, 0.442008101}, {3, 0.196465133}}},
        {"зелёный чай", {{5, 0.492636501}}},
        {"νερος", {{4, 0.277350098}}},
        {"tea tea tea", {{1, 0.304380119}, {0, 0.302496558}}},
        {"nothing matches here", {}},
    };
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // Each addition refits, but the scores below hold just for the fit after the eighth, since idf
    // weights depend on the whole set of texts.
    for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(index.add_chunks("d" + std::to_string(i), {docs[i]}), 1);
    for (const auto& c : cases) {
        // Ten is more than the eight stored texts, so the limit cuts nothing off and the size
        // check proves that texts without a matching term are left out.
        const auto hits = index.query(c.question, 10);
        ASSERT_EQ(hits.size(), c.hits.size()) << c.question;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].doc_name, "d" + std::to_string(c.hits[i].first)) << c.question;
            EXPECT_EQ(hits[i].text, docs[c.hits[i].first]) << c.question;
            EXPECT_NEAR(hits[i].score, c.hits[i].second, 1e-6) << c.question;
        }
    }
    // top_k keeps the best ones; nothing for zero or a negative count.
    EXPECT_EQ(texts_of(index.query("oil the bicycle chain", 2)), (std::vector<std::string>{docs[3], docs[2]}));
    // Without a count the query stops at four, although five texts match this question.
    EXPECT_EQ(index.query("oil the bicycle chain").size(), 4u);
    EXPECT_TRUE(index.query("oil the bicycle chain", 0).empty());
    EXPECT_TRUE(index.query("oil the bicycle chain", -3).empty());
}

TEST(RAGIndex, NewIndexIsEmptyAndEqualScoresKeepStorageOrder) {
    TempDir dir;
    LogCapture log;
    // Neither directory level exists yet; the constructor has to create both before it can create
    // the database.
    rag::RAGIndex index(dir / "nested" / "rag");
    EXPECT_TRUE(fs::exists(dir / "nested" / "rag" / rag::RAGIndex::DB_FILE));
    EXPECT_TRUE(index.query("anything at all", 100).empty());
    EXPECT_EQ(index.stats().total_chunks, 0);
    EXPECT_EQ(index.stats().total_docs, 0);
    EXPECT_EQ(log.count("RAG index"), 0);  // no model files: nothing loaded, nothing logged

    // An empty list stores nothing and refits over nothing.
    EXPECT_EQ(index.add_chunks("none", {}), 0);
    // With no rows there is nothing to fit, so the index stays unfitted instead of holding an
    // empty model.
    EXPECT_FALSE(index.fitted());

    EXPECT_EQ(index.add_chunks("a.txt", {"same words here", "other things"}), 2);
    EXPECT_EQ(index.add_chunks("b.txt", {"same words here"}), 1);
    // The count of 3 shows that the second addition fitted the two older rows again along with its
    // own.
    EXPECT_EQ(log.count("[INFO] brightwick.rag.index: RAG index rebuilt: 3 chunks."), 1);
    const auto hits = index.query("same words", 100);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].doc_name, "a.txt");
    EXPECT_EQ(hits[1].doc_name, "b.txt");
    // Exact equality is intended: identical texts get identical matrix rows, so the scores tie and
    // the order of storage alone decides that a.txt comes first.
    EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST(RAGIndex, SameDocumentTwiceCountsChunksNotDocuments) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    index.add_chunks("manual.pdf", {"first part", "second part"});
    index.add_chunks("manual.pdf", {"first part", "second part"});
    index.add_chunks("other.txt", {"more"});
    const auto stats = index.stats();
    // The rows are 2 + 2 + 1. A repeated name is neither replaced nor merged, while total_docs
    // counts distinct names, which gives 2.
    EXPECT_EQ(stats.total_chunks, 5);
    EXPECT_EQ(stats.total_docs, 2);
    EXPECT_EQ(index.query("first", 10).size(), 2u);
}

TEST(RAGIndex, RowsAreStoredAsGivenAndIdsAreNeverReused) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    index.add_chunks("a.txt", {"one", "two"}, {{"source", "upload"}});
    index.add_chunks("b.txt", {"three"});
    // Metadata has to be a JSON object. The row check below also shows that the refused call
    // stored nothing under c.txt.
    EXPECT_THROW(index.add_chunks("c.txt", {"four"}, nlohmann::json::array({1, 2})), std::invalid_argument);
    {
        rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 1000);
        auto st = conn.prepare("SELECT doc_name, chunk_idx, text, metadata FROM chunks ORDER BY id");
        std::vector<std::string> rows;
        while (st.step())
            rows.push_back(st.get_text("doc_name") + "|" + std::to_string(st.get_int("chunk_idx")) + "|" +
                           st.get_text("text") + "|" + st.get_text("metadata"));
        // chunk_idx starts again at 0 for each of the two calls, the metadata of a call is copied
        // to each of its rows, and a call without metadata stores an empty object.
        EXPECT_EQ(rows, (std::vector<std::string>{"a.txt|0|one|{\"source\":\"upload\"}",
                                                  "a.txt|1|two|{\"source\":\"upload\"}", "b.txt|0|three|{}"}));
    }
    const auto before = stored_ids(dir);
    LogCapture log;
    index.clear();
    EXPECT_EQ(log.count("[INFO] brightwick.rag.index: RAG index cleared."), 1);
    EXPECT_FALSE(fs::exists(dir / rag::RAGIndex::TFIDF_FILE));
    EXPECT_FALSE(fs::exists(dir / rag::RAGIndex::MATRIX_FILE));
    EXPECT_TRUE(index.query("three").empty());
    index.add_chunks("d.txt", {"five"});
    const auto after = stored_ids(dir);
    ASSERT_EQ(after.size(), 1u);
    // The table was empty when this row went in. A plain SQLite rowid would start again at 1
    // there, so this holds only if the store remembers the highest id it ever gave out, as
    // AUTOINCREMENT does.
    EXPECT_GT(after[0], before.back());
}

TEST(RAGIndex, FailedInsertStoresNoRowOfTheCall) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    index.add_chunks("a.txt", {"kept chunk"});
    // The trigger lets "good" in and fails on the second row, so the call breaks with one row
    // already inserted in its transaction. The count of 1 below requires that row to be undone.
    run_sql(dir, "CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.text = 'bad' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    EXPECT_THROW(index.add_chunks("b.txt", {"good", "bad", "good again"}), rag::db::DatabaseError);
    EXPECT_EQ(index.stats().total_chunks, 1);
    // The failed call leaves the earlier fit in place, and it still answers.
    EXPECT_EQ(index.query("kept").size(), 1u);
}

TEST(RAGIndex, RestartAnswersFromTheCachedFiles) {
    TempDir dir;
    std::vector<rag::RetrievalHit> before;
    {
        // The inner scope destroys this instance before the next one opens, so the later answers
        // can come from nowhere but the files.
        rag::RAGIndex index(dir.path());
        index.add_chunks("a.txt", {"the lighthouse keeper", "a quiet harbour", "keeper of keys"});
        before = index.query("keeper");
    }
    LogCapture log;
    rag::RAGIndex reopened(dir.path());
    EXPECT_EQ(log.count("[INFO] brightwick.rag.index: RAG index loaded: 3 chunks."), 1);
    const auto after = reopened.query("keeper");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(texts_of(after), texts_of(before));
    // Compared exactly, not within a tolerance: writing and reading the model files must not
    // change a single bit of the score.
    EXPECT_EQ(after[0].score, before[0].score);
}

TEST(RAGIndex, DeletedModelFilesAnswerNothingUntilTheNextAddition) {
    TempDir dir;
    { rag::RAGIndex(dir.path()).add_chunks("a.txt", {"alpha particle", "beta decay"}); }
    // The model file stays behind. Half of the pair is worth nothing, so the index must open
    // unfitted.
    fs::remove(dir / rag::RAGIndex::MATRIX_FILE);
    rag::RAGIndex index(dir.path());
    EXPECT_FALSE(index.fitted());
    EXPECT_TRUE(index.query("alpha").empty());
    // The count comes from the table and does not depend on a fit.
    EXPECT_EQ(index.stats().total_chunks, 2);
    index.add_chunks("b.txt", {"gamma ray"});
    // The addition fits the whole table, which brings back the rows stored before the matrix was
    // lost.
    EXPECT_EQ(texts_of(index.query("alpha")), std::vector<std::string>{"alpha particle"});
    EXPECT_TRUE(fs::exists(dir / rag::RAGIndex::MATRIX_FILE));
}

TEST(RAGIndex, ModelFilesLeftOverAnEmptyTableLoadWithNoIds) {
    TempDir dir;
    { rag::RAGIndex(dir.path()).add_chunks("a.txt", {"alpha particle"}); }
    run_sql(dir, "DELETE FROM chunks");  // as after a clear interrupted before removing the files
    LogCapture log;
    rag::RAGIndex index(dir.path());
    EXPECT_EQ(log.count("RAG index loaded: 0 chunks."), 1);
    // The load itself succeeds and is logged, yet a model with no stored ids does not count as
    // fitted.
    EXPECT_FALSE(index.fitted());
    EXPECT_TRUE(index.query("alpha").empty());
}

TEST(RAGIndex, UnreadableModelFilesStartFreshAndKeepTheRows) {
    struct Case {
        const char* name;
        // Called after the first instance has closed and before the next one opens, so the damage
        // is met while loading.
        std::function<void(const TempDir&)> damage;
    };
    const Case cases[] = {
        {"foreign model file", [](const TempDir& d) { write_file(d / rag::RAGIndex::TFIDF_FILE, "\x80\x04\x95 pickle"); }},
        {"matrix of another fit",
         [](const TempDir& d) {
             // The matrix taken from here is well formed in itself. It is wrong only beside the
             // model file of the other directory, so the loader has to compare the two files to
             // notice.
             TempDir other;
             rag::RAGIndex(other.path()).add_chunks("x.txt", {"alpha particle", "beta decay", "gamma ray"});
             write_file(d / rag::RAGIndex::MATRIX_FILE, read_file(other / rag::RAGIndex::MATRIX_FILE));
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        { rag::RAGIndex(dir.path()).add_chunks("a.txt", {"alpha particle", "beta decay"}); }
        c.damage(dir);
        // Taken before the index opens, to show that a failed load neither deletes nor rewrites
        // the file. In the second case this file is intact and must be left alone just the same.
        const std::string damaged = read_file(dir / rag::RAGIndex::TFIDF_FILE);
        LogCapture log;
        rag::RAGIndex index(dir.path());
        const auto lines = log.lines();
        // One line and no more: a failed load must not also report an index as loaded. The two
        // searches below leave the reason between the parentheses open, as it differs from case to
        // case.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("[WARNING] brightwick.rag.index: Failed to load RAG index ("), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("); starting fresh."), std::string::npos) << lines[0];
        EXPECT_TRUE(index.query("alpha").empty()) << c.name;
        EXPECT_EQ(read_file(dir / rag::RAGIndex::TFIDF_FILE), damaged) << c.name;  // left as it was
        EXPECT_EQ(index.stats().total_chunks, 2) << c.name;
        index.add_chunks("b.txt", {"gamma ray"});  // refits over every row and rewrites both files
        EXPECT_EQ(index.query("alpha").size(), 1u) << c.name;
        // A new instance has to load the rewritten files, which shows that they form a matching
        // pair again.
        EXPECT_EQ(rag::RAGIndex(dir.path()).query("beta").size(), 1u) << c.name;
    }
}

TEST(RAGIndex, ClearThroughASecondInstanceIsSeenByTheFirst) {
    TempDir dir;
    // This instance keeps its model and id list in memory, where the second one cannot reach them.
    // Its hits therefore have to be looked up in the table at query time, or it would return
    // chunks that are gone.
    rag::RAGIndex service(dir.path());
    service.add_chunks("a.txt", {"alpha particle", "beta decay"});
    ASSERT_EQ(service.query("alpha").size(), 1u);
    rag::RAGIndex(dir.path()).clear();
    EXPECT_TRUE(service.query("alpha").empty());  // the rows are gone, although its model remains
    EXPECT_EQ(service.stats().total_chunks, 0);
    EXPECT_EQ(service.stats().total_docs, 0);
    service.add_chunks("b.txt", {"gamma ray"});
    EXPECT_EQ(service.stats().total_chunks, 1);
    EXPECT_EQ(service.query("gamma").size(), 1u);
}

TEST(RAGIndex, FailedSaveKeepsThePreviousFitInMemoryAndOnDisk) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    index.add_chunks("a.txt", {"alpha particle"});
    const std::string model_before = read_file(dir / rag::RAGIndex::TFIDF_FILE);
    // A directory in the matrix file's place makes the rename fail after the files are written.
    fs::remove(dir / rag::RAGIndex::MATRIX_FILE);
    // The matrix is renamed before the model, so the failure comes while the old model file is
    // still in place; that is why it can be compared with model_before below.
    fs::create_directory(dir / rag::RAGIndex::MATRIX_FILE);
    EXPECT_THROW(index.add_chunks("b.txt", {"beta decay"}), std::exception);
    EXPECT_EQ(index.stats().total_chunks, 2);  // the rows were committed before the refit
    EXPECT_TRUE(index.query("beta").empty());  // the previous model does not know "beta"
    EXPECT_EQ(index.query("alpha").size(), 1u);
    EXPECT_EQ(read_file(dir / rag::RAGIndex::TFIDF_FILE), model_before);
    // The three entries are the database, the model file and the directory standing in for the
    // matrix.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);  // no temporary file left

    fs::remove(dir / rag::RAGIndex::MATRIX_FILE);
    // This fit also takes in "beta decay", which was committed by the failed addition but had not
    // been part of a fit.
    index.add_chunks("c.txt", {"gamma ray"});
    EXPECT_EQ(texts_of(index.query("beta")), std::vector<std::string>{"beta decay"});
}

TEST(RAGIndex, IdListThatDisagreesWithTheMatrixNeverReadsPastEither) {
    TempDir dir;
    { rag::RAGIndex(dir.path()).add_chunks("a.txt", {"alpha one", "alpha two", "alpha three"}); }
    // More ids than matrix rows: rows stored by another program after the fit.
    run_sql(dir, "INSERT INTO chunks (doc_name, chunk_idx, text) VALUES ('late.txt', 0, 'alpha late')");
    {
        rag::RAGIndex index(dir.path());
        // The table has four ids and the matrix three rows. The late chunk has no matrix row to
        // score, so it cannot be a hit before a refit, even though its text matches.
        const auto hits = index.query("alpha", 10);
        EXPECT_EQ(hits.size(), 3u);
        for (const auto& h : hits) EXPECT_EQ(h.doc_name, "a.txt");
    }
    // Fewer ids than matrix rows.
    run_sql(dir, "DELETE FROM chunks WHERE text <> 'alpha late'");
    rag::RAGIndex index(dir.path());
    // One row is left in the table against three in the matrix, so one hit is the most that can be
    // backed by a stored chunk. The bound leaves open whether that chunk is paired with a matrix
    // row or dropped.
    EXPECT_LE(index.query("alpha", 10).size(), 1u);
    index.add_chunks("b.txt", {"beta"});  // a refit restores agreement
    EXPECT_EQ(texts_of(index.query("alpha", 10)), std::vector<std::string>{"alpha late"});
}

TEST(RAGIndex, WaitsForALockHeldByAnotherConnection) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // Set once the transaction is open, so the main thread starts its addition while the lock is
    // really held. Without it the addition could run first and the test would prove nothing.
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 1000);
        rag::db::Transaction tx(conn);
        locked = true;
        // Has to stay well below RAGIndex::BUSY_TIMEOUT_MS, or the addition would give up instead
        // of waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tx.commit();
    });
    while (!locked) std::this_thread::yield();
    // EXPECT rather than ASSERT, because an early return would destroy the thread before it is
    // joined, and that ends the program.
    EXPECT_EQ(index.add_chunks("a.txt", {"written after the wait"}), 1);
    holder.join();
    EXPECT_EQ(index.stats().total_chunks, 1);
}

// An instance keeps its connection between operations but no lock: after every kind of operation,
// failed ones included, another connection that does not wait at all can write.
TEST(RAGIndex, HoldsNoLockBetweenOperations) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // A wait of 0 makes a leftover lock show up as an error at once, instead of being hidden by a
    // retry.
    rag::db::Connection other(dir / rag::RAGIndex::DB_FILE, 0);
    int writes = 0;
    struct Case {
        const char* name;
        std::function<void()> operation;
    };
    // The cases run in this order and build on each other. By the time of "stats", for example,
    // the two names are a.txt and the other.txt written after the earlier cases.
    const Case cases[] = {
        {"addition", [&] { index.add_chunks("a.txt", {"alpha particle", "beta decay", "alpha ray"}); }},
        {"query with hits", [&] { EXPECT_EQ(index.query("alpha", 1).size(), 1u); }},
        {"query without hits", [&] { EXPECT_TRUE(index.query("nothing here").empty()); }},
        {"stats", [&] { EXPECT_EQ(index.stats().total_docs, 2); }},
        {"failed addition",
         [&] {
             // The trigger stays in the table for the later cases. It does not disturb the insert
             // after each case, whose text is never 'bad'.
             other.exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.text = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
             EXPECT_THROW(index.add_chunks("b.txt", {"good", "bad"}), rag::db::DatabaseError);
         }},
        {"query after the failure", [&] { EXPECT_EQ(index.query("beta").size(), 1u); }},
        {"clear", [&] { index.clear(); }},
    };
    for (const auto& c : cases) {
        c.operation();
        const std::string insert = "INSERT INTO chunks (doc_name, chunk_idx, text) VALUES ('other.txt', " +
                                   std::to_string(writes++) + ", 'written beside the index')";
        EXPECT_NO_THROW(other.exec(insert.c_str())) << "after " << c.name;
    }
    // The other connection's rows are seen by the instance at once.
    index.add_chunks("c.txt", {"gamma"});
    EXPECT_EQ(index.stats().total_chunks, 2);  // the row written after the clear, and this one
    // The row written beside the index can be found because adding c.txt fitted the whole table,
    // not just its own chunk.
    EXPECT_EQ(index.query("beside", 5).size(), 1u);
}

TEST(RAGIndex, OperationsFromSeveralThreadsDoNotInterleave) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    std::vector<std::thread> threads;
    std::atomic<int> bad_hits{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const std::string word = "topic" + std::to_string(t);
                index.add_chunks("t" + std::to_string(t), {word + " entry " + std::to_string(i)});
                // The other threads may refit between this thread's addition and its query. If a
                // query mixed the matrix of one fit with the ids of another, it would return
                // another topic's text, which the check counts.
                for (const auto& h : index.query(word, 10))
                    if (h.doc_name != "t" + std::to_string(t) || h.text.rfind(word + " entry ", 0) != 0) ++bad_hits;
                index.stats();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad_hits, 0);
    // 4 threads with 6 additions of one chunk each.
    EXPECT_EQ(index.stats().total_chunks, 24);
    EXPECT_EQ(index.query("topic2", 100).size(), 6u);
}

}  // namespace

TEST(RAGIndex, DocumentsAreListedOncePerNameInOrderOfFirstAddition) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    EXPECT_TRUE(index.documents().empty());
    index.store_chunks("a.txt", {"one", "two"});
    // The page list runs parallel to the chunks, while the document's page count comes from
    // "pages" in the metadata. The two are independent: 3 pages here, with text from pages 1 and
    // 2.
    index.store_chunks("b.pdf", {"page text", "more"}, {1, 2}, {{"pages", 3}});
    // Stored after b.pdf, yet a.txt must stay first in the list with 2 + 1 = 3 chunks, since the
    // first addition of a name sets its place.
    index.store_chunks("a.txt", {"three"});
    index.store_chunks("odd.txt", {"x"}, {}, {{"pages", "many"}});  // not a number: no count
    EXPECT_EQ(index.documents(), (std::vector<rag::DocumentInfo>{
                                     {"a.txt", 3, std::nullopt}, {"b.pdf", 2, 3}, {"odd.txt", 1, std::nullopt}}));
    // A page list must be empty or as long as the chunk list. One page for two chunks is refused.
    EXPECT_THROW(index.store_chunks("c.pdf", {"a", "b"}, {1}), std::invalid_argument);
}

// Removal takes every chunk of the name in one statement of one transaction and fits once: the
// removed text is no longer found, the others are, and the files hold the new fit.
TEST(RAGIndex, RemovingADocumentDeletesAllItsChunksAndRefitsOnce) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    index.store_chunks("tea.txt", {"green tea leaves", "black tea brewing"});
    index.store_chunks("bike.txt", {"oil the bicycle chain"});
    index.store_chunks("rain.txt", {"rain all week"});
    // These rows do not lie next to the first ones of tea.txt, so the removal has to go by name
    // and not by a range of ids.
    index.store_chunks("tea.txt", {"tea again later"});
    index.refit();
    // Four calls stored chunks and a single refit followed, which gives the base for counting the
    // fits below.
    ASSERT_EQ(index.fit_count(), 1u);
    ASSERT_EQ(index.query("tea", 10).size(), 3u);

    EXPECT_EQ(index.remove_document("tea.txt"), 3);
    EXPECT_EQ(index.fit_count(), 2u);
    EXPECT_TRUE(index.query("tea", 10).empty());
    EXPECT_EQ(index.query("bicycle chain", 10).size(), 1u);
    EXPECT_EQ(index.query("rain", 10).size(), 1u);
    EXPECT_EQ(index.stats().total_chunks, 2);
    // A restarted instance answers from the files of the fit after the removal.
    {
        rag::RAGIndex restarted(dir.path());
        EXPECT_TRUE(restarted.query("tea", 10).empty());
        EXPECT_EQ(restarted.query("rain", 10).size(), 1u);
    }

    // An unknown name (also one that differs only in case) removes nothing and does not refit.
    EXPECT_EQ(index.remove_document("TEA.txt"), 0);
    EXPECT_EQ(index.remove_document("tea.txt"), 0);
    EXPECT_EQ(index.fit_count(), 2u);

    // Removing the last documents forgets the model and its files.
    EXPECT_EQ(index.remove_document("bike.txt"), 1);
    // After bike.txt one row was still left to fit; this removal empties the table.
    EXPECT_EQ(index.remove_document("rain.txt"), 1);
    EXPECT_FALSE(index.fitted());
    EXPECT_TRUE(index.query("rain", 10).empty());
    EXPECT_FALSE(fs::exists(dir / rag::RAGIndex::TFIDF_FILE));
    EXPECT_FALSE(fs::exists(dir / rag::RAGIndex::MATRIX_FILE));
    EXPECT_TRUE(index.documents().empty());
}

TEST(RAGIndex, ARemovalThatCannotWriteKeepsEveryChunk) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    index.add_chunks("a.txt", {"alpha", "alpha two"});
    // Another connection holds the write lock longer than the index waits.
    rag::db::Connection other(dir / rag::RAGIndex::DB_FILE, 0);
    rag::db::Transaction tx(other);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(index.remove_document("a.txt"), rag::db::DatabaseError);
    // The removal must wait out its timeout before it gives up. The 500 ms of slack allow for a
    // wait that ends slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(rag::RAGIndex::BUSY_TIMEOUT_MS - 500));
    tx.commit();
    EXPECT_EQ(index.stats().total_chunks, 2);
    // Both the rows and the fit survive the failed removal, as a hit needs the two together.
    EXPECT_EQ(index.query("alpha", 10).size(), 2u);
}

TEST(RAGIndex, ChunksReportTheirPageAndChunksWithoutOneReportNone) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // One chunk of a document may lack a page while its neighbours have one; nullopt keeps its
    // place in the list.
    index.store_chunks("manual.pdf", {"intro words", "reset the device", "warranty terms"}, {1, 2, std::nullopt}, {{"pages", 3}});
    index.add_chunks("notes.txt", {"device notes"});
    const auto hits = index.query("device", 10);
    ASSERT_EQ(hits.size(), 2u);
    // Keyed by text, because the order of the two hits does not matter here.
    std::map<std::string, std::optional<int>> page_of;
    for (const auto& h : hits) page_of[h.text] = h.page;
    EXPECT_EQ(page_of["reset the device"], 2);
    EXPECT_EQ(page_of["device notes"], std::nullopt);
    EXPECT_EQ(index.query("warranty", 1).at(0).page, std::nullopt);
}

// A store written before chunks kept their page: the table as it was created then, rows as they
// were inserted then, and the model files of their fit. Opening it adds the column once; its chunks
// are found at once, with no page, and new ones keep theirs.
TEST(RAGIndex, AStoreFromBeforePagesOpensAndWorks) {
    TempDir dir;
    {
        rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 1000);
        conn.exec("CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, doc_name TEXT NOT NULL, "
                  "chunk_idx INTEGER NOT NULL, text TEXT NOT NULL, metadata TEXT DEFAULT '{}')");
        conn.exec("INSERT INTO chunks (doc_name, chunk_idx, text, metadata) VALUES "
                  "('old.txt', 0, 'kettle boils water', '{}'), ('old.txt', 1, 'tea needs hot water', '{}'), "
                  "('other.md', 0, 'bicycle chain oil', '{}')");
        rag::TfidfVectorizer model;
        // The same texts in the same order as the rows above: matrix row i belongs to the i-th id,
        // so another order would return the wrong chunks.
        const rag::SparseMatrix matrix =
            model.fit_transform({"kettle boils water", "tea needs hot water", "bicycle chain oil"});
        std::uint64_t stamp = 0;
        // The model has to be written first, because this call fills in the stamp that the matrix
        // file then carries to mark the two as a pair. Both wait under temporary names until
        // commit, and the matrix is committed first.
        auto model_file = rag::write_model_file(dir / rag::RAGIndex::TFIDF_FILE, model, &stamp);
        rag::write_matrix_file(dir / rag::RAGIndex::MATRIX_FILE, matrix, stamp).commit();
        model_file.commit();
    }
    LogCapture log;
    {
        rag::RAGIndex index(dir.path());
        EXPECT_EQ(log.count("chunks now keep their page"), 1);
        // The old files load as they are: adding a column leaves ids and texts alone, so the fit
        // still matches the table.
        EXPECT_TRUE(index.fitted());
        const auto hits = index.query("water", 10);
        ASSERT_EQ(hits.size(), 2u);
        for (const auto& h : hits) {
            EXPECT_EQ(h.doc_name, "old.txt");
            EXPECT_EQ(h.page, std::nullopt);
        }
        EXPECT_EQ(index.documents(), (std::vector<rag::DocumentInfo>{{"old.txt", 2, std::nullopt}, {"other.md", 1, std::nullopt}}));
        index.store_chunks("new.pdf", {"water on page four"}, {4}, {{"pages", 9}});
        index.refit();
        EXPECT_EQ(index.query("page four").at(0).page, 4);
    }
    // Opens the store a second time under the same log capture, so a repeated migration would
    // raise the count to 2.
    rag::RAGIndex again(dir.path());
    EXPECT_EQ(log.count("chunks now keep their page"), 1);  // added once
    EXPECT_EQ(again.query("kettle").at(0).page, std::nullopt);
    EXPECT_EQ(again.documents().back(), (rag::DocumentInfo{"new.pdf", 1, 9}));
}

// A new store, and an old one that never held a chunk, get the page column without a word: there
// was nothing to carry over.
TEST(RAGIndex, AStoreWithNothingToMigrateSaysNothing) {
    // Declared outside both blocks, so the check at the end covers the new store and the old empty
    // one.
    LogCapture log;
    {
        TempDir fresh;
        rag::RAGIndex index(fresh.path());
        index.store_chunks("a.pdf", {"text on page two"}, {2}, {{"pages", 2}});
        EXPECT_EQ(index.documents(), (std::vector<rag::DocumentInfo>{{"a.pdf", 1, 2}}));
    }
    {
        TempDir old_empty;
        {
            rag::db::Connection conn(old_empty / rag::RAGIndex::DB_FILE, 1000);
            conn.exec("CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, doc_name TEXT NOT NULL, "
                      "chunk_idx INTEGER NOT NULL, text TEXT NOT NULL, metadata TEXT DEFAULT '{}')");
        }
        rag::RAGIndex index(old_empty.path());
        index.store_chunks("b.pdf", {"text on page three"}, {3}, {{"pages", 3}});
        index.refit();
        // The silence does not mean that the column is missing: a page stored in the old table
        // comes back.
        EXPECT_EQ(index.query("three").at(0).page, 3);
    }
    EXPECT_EQ(log.count("chunks now keep their page"), 0);
}

// Both model files reach the disk under their temporary names before either is renamed, and the
// directory is flushed after each rename.
TEST(RAGIndex, ModelFilesAreFlushedBeforeTheyAreRenamed) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // Created after the index is open, so the steps recorded are those of the addition.
    quillon::testing::DurableSteps rec;
    index.add_chunks("a.txt", {"alpha beta", "gamma"});
    const std::string model = rag::RAGIndex::TFIDF_FILE, matrix = rag::RAGIndex::MATRIX_FILE;
    // The matrix is renamed first and the model last. A stop between the two leaves the new matrix
    // beside the old model, or with no model at all after a first fit. The loader refuses a
    // mismatched pair, as the "matrix of another fit" case shows, and the next addition rewrites
    // both.
    EXPECT_EQ(rec.steps, quillon::testing::steps_on_this_platform({"write " + model, "flush " + model, "write " + matrix,
                                                                   "flush " + matrix, "rename " + matrix,
                                                                   "flush directory " + matrix, "rename " + model,
                                                                   "flush directory " + model}));
    // What was flushed equals the final file, so nothing was written after the flush that a power
    // loss could take away.
    EXPECT_EQ(rec.flushed[model], read_file(dir / rag::RAGIndex::TFIDF_FILE));
    EXPECT_EQ(rec.flushed[matrix], read_file(dir / rag::RAGIndex::MATRIX_FILE));
}

// A batch is stored in one transaction with a savepoint per document: a document whose rows fail
// half-way leaves none of them, the documents around it are stored, and nothing is fitted.
TEST(RAGIndex, ABatchDocumentThatFailsHalfWayIsRolledBackAlone) {
    TempDir dir;
    rag::RAGIndex index(dir.path());
    // Fires on the second of bad.txt's three chunks, when the first is already inserted and has to
    // be undone.
    run_sql(dir, "CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.text = 'poison' "
                 "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    const auto outcome = index.store_documents({
        {"good.txt", {"first good", "second good"}},
        {"bad.txt", {"stored then undone", "poison", "never"}},
        {"odd.txt", {"a", "b"}, {1}},  // a page list that does not fit its chunks
        {"manual.pdf", {"page one text", "page two text"}, {1, 2}, {{"pages", 2}}},
    });
    // One outcome for each document, in the order given: nullopt means stored, otherwise the text
    // says why it was not.
    ASSERT_EQ(outcome.size(), 4u);
    EXPECT_EQ(outcome[0], std::nullopt);
    ASSERT_TRUE(outcome[1].has_value());
    EXPECT_NE(outcome[1]->find("refused here"), std::string::npos) << *outcome[1];
    EXPECT_TRUE(outcome[2].has_value());
    EXPECT_EQ(outcome[3], std::nullopt);
    // Storing a batch leaves the fit to the caller, so many documents can share the single refit
    // below.
    EXPECT_EQ(index.fit_count(), 0u);
    EXPECT_EQ(index.documents(), (std::vector<rag::DocumentInfo>{{"good.txt", 2, std::nullopt}, {"manual.pdf", 2, 2}}));
    index.refit();
    // These words occur in bad.txt alone, so a row surviving the rollback would be found here.
    EXPECT_TRUE(index.query("stored undone", 10).empty());
    EXPECT_EQ(index.query("page two", 1).at(0).page, 2);
}
