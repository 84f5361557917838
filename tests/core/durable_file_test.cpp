/*
 * Checks, in a real temporary directory, that a file is replaced by way of a temporary name: the
 * content is written and flushed, renamed to the final name, and the directory is flushed after
 * that. Where the order matters, a DurableSteps recorder is constructed just before the call under
 * test and its list of steps is compared with the expected one. The failure cases expect
 * std::system_error and look at what is left on disk.
 */
#include "brightwick/core/durable_file.h"

#include "testing/durable_steps.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <system_error>

namespace fs = std::filesystem;
namespace durable = brightwick::durable;
using quillon::testing::DurableSteps;
using quillon::testing::read_file;
using quillon::testing::steps_on_this_platform;
using quillon::testing::TempDir;
using quillon::testing::write_file;

namespace {

// directory_iterator yields entries in an unspecified order, so the names are sorted to compare
// with a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(DurableFile, ReplacesWithDataFlushedBeforeTheRenameAndTheDirectoryAfter) {
    TempDir dir;
    write_file(dir / "a.json", "old");
    DurableSteps rec;
    durable::write_file(dir / "a.json.tmp", dir / "a.json", "new content");
    EXPECT_EQ(rec.steps, steps_on_this_platform({"write a.json", "flush a.json", "rename a.json", "flush directory a.json"}));
    // The step names alone would not show a flush made before all the bytes were written, so the
    // content recorded at the flush and at the rename is compared too.
    EXPECT_EQ(rec.flushed["a.json"], "new content");
    EXPECT_EQ(rec.renamed["a.json"], "new content");
    EXPECT_EQ(read_file(dir / "a.json"), "new content");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(DurableFile, ContentWrittenInPiecesOfEverySizeArrivesWhole) {
    TempDir dir;
    std::string expected;
    durable::PendingFile file(dir / "big.tmp", dir / "big");
    // Small pieces gathered in the buffer, one larger than the buffer, and small ones again.
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{3} << 20, std::size_t{5}, std::size_t{900000},
                             std::size_t{300000}}) {
        std::string piece(size, '\0');
        // The letter follows from the offset in the whole content, not in the piece: the second
        // piece starts at offset 1 and so with 'b'. A lost or swapped piece then shows in the
        // comparison.
        for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (expected.size() + i) % 23);
        file.write(piece.data(), piece.size());
        expected += piece;
    }
    file.commit();
    EXPECT_EQ(read_file(dir / "big"), expected);
}

TEST(DurableFile, AFileDroppedOrFailingBeforeItsRenameLeavesTheOldOneAndNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "keep", "old");
    {
        durable::PendingFile file(dir / "keep.tmp", dir / "keep");
        file.write("new", 3);
        // finish() without commit() leaves the content under the temporary name. The end of the
        // scope destroys the uncommitted file, and the temporary name must go with it.
        file.finish();
        EXPECT_TRUE(fs::exists(dir / "keep.tmp"));
    }
    EXPECT_EQ(read_file(dir / "keep"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep"});

    // A rename that the system refuses (the final name is a directory that is not empty).
    fs::create_directories(dir / "taken" / "inside");
    DurableSteps rec;
    EXPECT_THROW(durable::write_file(dir / "taken.tmp", dir / "taken", "x"), std::system_error);
    // The refused rename is not recorded and no directory flush follows.
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"write taken", "flush taken"}));
    EXPECT_FALSE(fs::exists(dir / "taken.tmp"));

    // A directory that does not exist: nothing can be created.
    EXPECT_THROW(durable::write_file(dir / "none" / "f.tmp", dir / "none" / "f", "x"), std::system_error);
}

TEST(DurableFile, AFileWrittenElsewhereIsFlushedRenamedAndItsDirectoryFlushed) {
    TempDir dir;
    write_file(dir / "model.tmp", "weights");
    DurableSteps rec;
    durable::replace(dir / "model.tmp", dir / "model.gguf");
    // The steps carry the final name, even for the flush that comes while the file is still
    // model.tmp.
    EXPECT_EQ(rec.steps, steps_on_this_platform({"flush model.gguf", "rename model.gguf", "flush directory model.gguf"}));
    EXPECT_EQ(rec.flushed["model.gguf"], "weights");
    EXPECT_EQ(read_file(dir / "model.gguf"), "weights");
    EXPECT_FALSE(fs::exists(dir / "model.tmp"));
    EXPECT_THROW(durable::replace(dir / "gone.tmp", dir / "gone"), std::system_error);
}
