/*
 * Checks how a fit is saved as a model file and a matrix file, and how both are read back. Writing
 * returns a pending file that takes its final name on commit(); the stamp produced with the model
 * is stored in the matrix and demanded again when it is loaded, which ties the two together. The
 * tests cover an exact round trip, a write that is never committed, and a table of damaged files
 * that must each be refused with a fitting reason.
 */
#include "brightwick/rag/model_file.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace rag = brightwick::rag;
using quillon::testing::read_file;
using quillon::testing::TempDir;
using quillon::testing::write_file;

namespace {

struct SavedFit {
    rag::TfidfVectorizer model;
    rag::SparseMatrix matrix;
    std::uint64_t stamp = 0;
};

// fit_transform fills the model and returns its matrix. The model is written first because that
// call sets the stamp the matrix needs. The suffix lets two fits share one directory.
SavedFit save_fit(const TempDir& dir, const std::vector<std::string>& docs, const std::string& suffix = "") {
    SavedFit f;
    f.matrix = f.model.fit_transform(docs);
    rag::write_model_file(dir / ("model" + suffix), f.model, &f.stamp).commit();
    rag::write_matrix_file(dir / ("matrix" + suffix), f.matrix, f.stamp).commit();
    return f;
}

// Includes Cyrillic text and a text without any term, so multi-byte terms and an empty row are
// saved too.
const std::vector<std::string> kDocs = {"Tea needs hot water.", "Чай и вода", "Oil the chain", "x"};

TEST(ModelFile, SavedFitLoadsBackUnchanged) {
    TempDir dir;
    const SavedFit saved = save_fit(dir, kDocs);
    const rag::LoadedModel loaded = rag::load_model_file(dir / "model");
    EXPECT_EQ(loaded.stamp, saved.stamp);
    EXPECT_EQ(loaded.model.terms(), saved.model.terms());
    EXPECT_EQ(loaded.model.idf(), saved.model.idf());
    EXPECT_EQ(loaded.model.params().max_features, 50'000u);
    EXPECT_TRUE(loaded.model.params().sublinear_tf);
    // The loader is given the stamp and column count of the model, so a matrix that fits neither
    // can be refused.
    const rag::SparseMatrix m =
        rag::load_matrix_file(dir / "matrix", loaded.stamp, static_cast<std::uint32_t>(loaded.model.terms().size()));
    EXPECT_EQ(m.rows, saved.matrix.rows);
    EXPECT_EQ(m.cols, saved.matrix.cols);
    EXPECT_EQ(m.col_starts, saved.matrix.col_starts);
    EXPECT_EQ(m.row_indices, saved.matrix.row_indices);
    EXPECT_EQ(m.values, saved.matrix.values);
    // Only the two final files remain: the temporary files were renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(ModelFile, UncommittedFileLeavesNothingBehind) {
    TempDir dir;
    write_file(dir / "model", "previous");
    {
        rag::TfidfVectorizer v;
        v.fit_transform(kDocs);
        std::uint64_t stamp;
        auto pending = rag::write_model_file(dir / "model", v, &stamp);
        // Two entries while the write is pending: the previous file and the temporary one beside
        // it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
    }
    // Leaving the block without commit() removed the temporary file and did not touch the old
    // content.
    EXPECT_EQ(read_file(dir / "model"), "previous");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ModelFile, DamagedOrForeignFilesAreRefusedWithTheirName) {
    TempDir dir;
    const SavedFit fit = save_fit(dir, kDocs);
    save_fit(dir, {"another fit entirely"}, "-other");
    const std::string model = read_file(dir / "model"), matrix = read_file(dir / "matrix");
    const auto cols = static_cast<std::uint32_t>(fit.model.terms().size());

    // Inverts one bit, so the byte is certain to differ from what was saved.
    auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x10);
        return s;
    };
    // Overwrites eight bytes of a header field and leaves the checksum as it was. Those cases
    // still expect a version or size error, so these fields must be checked before the checksum.
    auto with_u64 = [](std::string s, std::size_t at, std::uint64_t v) {
        std::memcpy(s.data() + at, &v, sizeof v);
        return s;
    };
    struct Case {
        const char* name;
        bool is_model;
        std::string content;
        const char* reason;
    };
    // The huge counts must be compared with the file size without overflow: 2^61 entries of 8
    // bytes would wrap to 0 in 64 bits and seem to fit.
    const Case cases[] = {
        {"empty model", true, "", "too short"},
        {"pickled model", true, "\x80\x04\x95\x1b\x01\x00\x00\x00\x00\x00\x00\x8c\x1csklearn", "not a TF-IDF model file"},
        {"matrix given as model", true, matrix, "not a TF-IDF model file"},
        {"newer version", true, with_u64(model, 8, 2), "unsupported format version 2"},
        {"model cut short", true, model.substr(0, model.size() - 9), "truncated"},
        {"model cut in its header", true, model.substr(0, 20), "truncated"},
        {"flipped byte in a term", true, flip(model, model.size() / 2), "checksum mismatch"},
        {"flipped byte in the checksum", true, flip(model, model.size() - 1), "checksum mismatch"},
        {"model with trailing bytes", true, model + "x", "size does not match"},
        {"vocabulary size beyond the file", true, with_u64(model, 32, std::uint64_t{1} << 60), "truncated"},
        {"flipped byte in matrix values", false, flip(matrix, matrix.size() - 12), "checksum mismatch"},
        {"matrix cut short", false, matrix.substr(0, matrix.size() / 2), "truncated"},
        {"entry count beyond the file", false, with_u64(matrix, 40, std::uint64_t{1} << 61), "truncated"},
        {"matrix of another fit", false, read_file(dir / "matrix-other"), "another fit"},
    };
    for (const auto& c : cases) {
        const std::string name = c.is_model ? "model" : "matrix";
        write_file(dir / ("bad-" + name), c.content);
        try {
            if (c.is_model)
                rag::load_model_file(dir / "bad-model");
            else
                rag::load_matrix_file(dir / "bad-matrix", fit.stamp, cols);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const rag::ModelFileError& e) {
            const std::string what = e.what();
            // The message has to start with the bare file name, without its directory.
            EXPECT_EQ(what.rfind("bad-" + name + ": ", 0), 0u) << c.name << ": " << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
        }
    }
}

}  // namespace
