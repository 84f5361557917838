// The knowledge base after its process is killed at an arbitrary moment of an addition (while rows
// are inserted, while the model is refitted, between the two model files): the next program opens
// it, every document is there entirely or not at all, and the next addition makes all of it
// searchable again.
#include "brightwick/rag/database.h"
#include "brightwick/rag/index.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

namespace rag = brightwick::rag;
using quillon::testing::TempDir;

namespace {

constexpr int kChunksPerDocument = 300;

std::vector<std::string> document(int n) {
    std::vector<std::string> chunks;
    for (int i = 0; i < kChunksPerDocument; ++i)
        chunks.push_back("document" + std::to_string(n) + " part" + std::to_string(i) + " owls tea river lamp " +
                         std::to_string(n * 7919 + i));
    return chunks;
}

std::map<std::string, int> rows_per_document(const TempDir& dir) {
    rag::db::Connection conn(dir / rag::RAGIndex::DB_FILE, 1000);
    auto st = conn.prepare("SELECT doc_name, COUNT(*) AS n FROM chunks GROUP BY doc_name");
    std::map<std::string, int> out;
    while (st.step()) out[st.get_text("doc_name")] = static_cast<int>(st.get_int("n"));
    return out;
}

}  // namespace

TEST(RAGIndexCrash, KilledDuringAnAdditionLeavesAWholeStoreThatRecovers) {
    // Delays spread over the phases of an addition; the refit grows with the store, so later kills
    // land in longer refits.
    for (const int delay_ms : {5, 30, 120, 400, 900}) {
        TempDir dir;
        // The words looked for after the crash are in two chunks each: a store past the vocabulary's
        // 50,000 terms keeps the terms that occur more than once, and of the rest only the first in
        // term order.
        {
            rag::RAGIndex(dir.path()).add_chunks("base.txt", {"the base document about badgers", "badgers again"});
        }

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Adds documents until it is killed; never returns into the test.
            try {
                rag::RAGIndex index(dir.path());
                for (int n = 0;; ++n) index.add_chunks("doc" + std::to_string(n) + ".txt", document(n));
            } catch (...) {
            }
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the adding process ended on its own after " << delay_ms << " ms";

        const auto rows = rows_per_document(dir);
        ASSERT_EQ(rows.count("base.txt"), 1u) << delay_ms;
        EXPECT_EQ(rows.at("base.txt"), 2) << delay_ms;
        for (const auto& [name, count] : rows) {
            if (name != "base.txt") {
                EXPECT_EQ(count, kChunksPerDocument) << name << " is stored in part, after " << delay_ms << " ms";
            }
        }

        rag::RAGIndex index(dir.path());
        std::int64_t expected_rows = 0;
        for (const auto& [name, count] : rows) expected_rows += count;
        EXPECT_EQ(index.stats().total_chunks, expected_rows);
        index.add_chunks("after.txt", {"written after the crash about herons", "herons again"});
        EXPECT_EQ(index.query("herons", 1).size(), 1u) << delay_ms;
        EXPECT_EQ(index.query("badgers", 1).size(), 1u) << delay_ms;
        for (const auto& [name, count] : rows) {
            if (name == "base.txt") continue;
            const std::string n = name.substr(3, name.size() - 7);  // "doc<n>.txt"
            const auto hits = index.query("document" + n + " part0", 1);
            ASSERT_EQ(hits.size(), 1u) << name;
            EXPECT_EQ(hits[0].doc_name, name);
        }
    }
}
