// The two cache files of the retrieval index: the fitted TF-IDF model and its document-term matrix,
// in a binary format of our own.
//
// Both files: an 8-byte magic number, a 32-bit format version, the fields, and a trailing 64-bit
// checksum of every byte before it; numbers little-endian. The matrix file carries the model file's
// checksum (its "stamp"), so a matrix from another fit than the model is refused, as after a crash
// between the two writes. Every file is written to a temporary name in the same directory, flushed
// to the disk and then renamed over the final name, so a reader sees the old file or the new one,
// never half of one, also after a power cut.
// Loading checks the size against the header before allocating, the checksum, and the structure;
// any failure throws ModelFileError naming the file. Saving writes both temporary files before
// renaming either, so a failed save replaces nothing. Free functions; thread-safe for distinct paths.
#pragma once

#include "brightwick/core/durable_file.h"
#include "brightwick/rag/tfidf.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace brightwick::rag {

class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t MODEL_FILE_VERSION = 1;

// A file written completely under a temporary name in its final directory, its data flushed to the
// disk, waiting to be renamed over its final name (durable_file.h). Dropped without commit(), the
// temporary file is removed. Move-only.
using PendingFile = durable::PendingFile;

// Writes `model` to a temporary file for `path`; `*stamp` receives its stamp (the file's checksum).
PendingFile write_model_file(const std::filesystem::path& path, const TfidfVectorizer& model, std::uint64_t* stamp);
PendingFile write_matrix_file(const std::filesystem::path& path, const SparseMatrix& matrix, std::uint64_t model_stamp);

struct LoadedModel {
    TfidfVectorizer model;
    std::uint64_t stamp;
};
LoadedModel load_model_file(const std::filesystem::path& path);
// Loads a matrix and checks that it belongs to the model with `model_stamp` and `model_cols` terms.
SparseMatrix load_matrix_file(const std::filesystem::path& path, std::uint64_t model_stamp, std::uint32_t model_cols);

}  // namespace brightwick::rag
