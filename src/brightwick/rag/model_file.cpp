/*
 * Saves a fitted TF-IDF model and its matrix as two binary files and reads them back, refusing
 * damaged or mismatched ones with a ModelFileError. On writing, values pass through TempWriter,
 * which checksums them and ends with a PendingFile for the caller; on loading, Reader takes the
 * same fields in the same order and compares the checksum. The model comes first in both
 * directions: its checksum is the stamp stored in the matrix file, and loading the matrix needs
 * the stamp and column count of the loaded model.
 */
#include "brightwick/rag/model_file.h"

#include "brightwick/core/path_text.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace brightwick::rag {
namespace {

// Every platform the program targets is little-endian; the arrays are written from memory as they are.
static_assert(std::endian::native == std::endian::little, "model files are written little-endian");

// The two marks differ, so a model file found where the matrix is expected, or the reverse, is
// refused at once.
constexpr char kModelMagic[8] = {'Q', 'L', 'N', 'T', 'F', 'I', 'D', 'F'};
constexpr char kMatrixMagic[8] = {'Q', 'L', 'N', 'T', 'F', 'M', 'A', 'T'};

// A fast 64-bit checksum against damage (not against tampering). Each 8-byte word goes through a
// bijective step, so a change confined to one word always changes the result.
class Checksum {
public:
    // The result depends only on the byte stream, not on how calls cut it: 4 bytes and then 8
    // leave 4 pending, complete that word with the next 4 and keep the last 4. The loaders need
    // this, since terms are written one by one but read back as a single block.
    void update(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        _total += n;
        while (n > 0 && _pending != 0) {
            _word[_pending++] = *p++;
            --n;
            if (_pending == 8) {
                mix_word(_word.data());
                _pending = 0;
            }
        }
        // Here either no byte is pending or n is 0, so whole words can be taken straight from the
        // input and at most 7 bytes are left over.
        for (; n >= 8; n -= 8, p += 8) mix_word(p);
        while (n-- > 0) _word[_pending++] = *p++;
    }
    // Changes no state. A partial last word is padded with zeros, and the total length is mixed in
    // last, so that one zero byte and two zero bytes, equal after padding, still differ.
    std::uint64_t digest() const {
        std::uint64_t h = _h;
        if (_pending != 0) {
            std::array<unsigned char, 8> last{};
            std::memcpy(last.data(), _word.data(), _pending);
            h = step(h, load(last.data()));
        }
        return step(h, _total);
    }

private:
    // Copied rather than dereferenced, because the input pointer need not be aligned for a 64-bit
    // read.
    static std::uint64_t load(const unsigned char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    // Each operation can be undone: the xor, the multiplication modulo 2^64 because the factor is
    // odd, and the xor with the upper half. An even factor would lose that, and any change here
    // makes existing files fail their check.
    static std::uint64_t step(std::uint64_t h, std::uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
        return h ^ (h >> 32);
    }
    void mix_word(const unsigned char* p) { _h = step(_h, load(p)); }

    std::uint64_t _h = 0x51554C4C4F4E3031ULL;
    std::uint64_t _total = 0;
    std::array<unsigned char, 8> _word{};
    // Bytes waiting in _word, 0 to 7 between calls.
    std::size_t _pending = 0;
};

std::string file_label(const std::filesystem::path& path) { return paths::utf8_path(path.filename()); }

// Writes a file under a temporary name beside `path`; finish() hands it over as a PendingFile, its
// data on the disk. The temporary file is removed when anything fails before that.
class TempWriter {
public:
    explicit TempWriter(const std::filesystem::path& path) : _path(path), _file(open(path)) {}
    TempWriter(const TempWriter&) = delete;
    TempWriter& operator=(const TempWriter&) = delete;

    // The early return keeps the data pointer of an empty array, which may be null, from being
    // used.
    void write(const void* data, std::size_t n) {
        if (n == 0) return;
        _sum.update(data, n);
        guard([&] { _file.write(data, n); });
    }
    template <class T>
    void put(T value) {
        // Writes the value's bytes as they lie in memory, so callers name T explicitly to fix the
        // width in the file.
        write(&value, sizeof value);
    }
    template <class Array>
    void put_array(const Array& v) {
        write(v.data(), v.size() * sizeof(typename Array::value_type));
    }
    // Appends the checksum, flushes and closes the file; returns the checksum through `digest`.
    PendingFile finish(std::uint64_t* digest = nullptr) {
        // Taken before the checksum itself is written, and that write bypasses write(), so the
        // checksum covers everything before it but not itself. The file is moved out at the end,
        // so nothing may be written afterwards.
        const std::uint64_t d = _sum.digest();
        guard([&] {
            _file.write(&d, sizeof d);
            _file.finish();
        });
        if (digest) *digest = d;
        return std::move(_file);
    }

private:
    static PendingFile open(const std::filesystem::path& path) {
        std::random_device rd;
        char suffix[32];
        // The random part makes it unlikely that two writers of the same file pick the same
        // temporary name.
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", rd());
        std::filesystem::path tmp = path;
        tmp += suffix;
        try {
            return PendingFile(tmp, path);
        } catch (const std::system_error& e) {
            throw ModelFileError(file_label(path) + ": cannot create " + file_label(tmp) + " (" + e.code().message() + ")");
        }
    }
    template <class Fn>
    void guard(Fn&& fn) {
        // Errors name the target file, not the temporary one; exceptions other than system_error
        // pass unchanged.
        try {
            fn();
        } catch (const std::system_error& e) {
            throw ModelFileError(file_label(_path) + ": writing failed (" + e.code().message() + ")");
        }
    }

    std::filesystem::path _path;
    PendingFile _file;
    Checksum _sum;
};

// Reads a file front to back, adding every byte to the checksum. _pos never exceeds _size, the
// size found at opening.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) : _label(file_label(path)) {
        _in.open(path, std::ios::binary);
        if (!_in) fail("cannot open the file");
        std::error_code ec;
        _size = std::filesystem::file_size(path, ec);
        if (ec) fail("cannot read the file size");
    }

    [[noreturn]] void fail(const std::string& why) const { throw ModelFileError(_label + ": " + why); }

    void read(void* data, std::size_t n) {
        if (n == 0) return;
        // Subtracting cannot wrap because _pos is at most _size, whereas _pos + n could overflow
        // for a damaged count.
        if (n > _size - _pos) fail("the file is truncated");
        _in.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
        if (!_in) fail("reading failed");
        _pos += n;
        _sum.update(data, n);
    }
    template <class T>
    T get() {
        T v;
        read(&v, sizeof v);
        return v;
    }
    // Reads an array of `count` elements; refuses counts the rest of the file cannot hold before
    // allocating anything.
    template <class T, class Array = std::vector<T>>
    Array get_array(std::uint64_t count) {
        // Dividing avoids the overflow that count * sizeof(T) could have: with 100 bytes left, at
        // most 12 doubles are accepted and 13 are refused.
        if (count > (_size - _pos) / sizeof(T)) fail("the file is truncated or its header is damaged");
        Array v(static_cast<std::size_t>(count));
        read(v.data(), v.size() * sizeof(T));
        return v;
    }
    // Must be the first read. The mark, version and flags go through read(), so they count towards
    // the checksum even though the flags' value is ignored.
    void expect_magic(const char (&magic)[8], const char* what) {
        char got[8];
        if (_size < sizeof got) fail(std::string("not a ") + what + " file of this program (too short)");
        read(got, sizeof got);
        if (std::memcmp(got, magic, sizeof got) != 0) fail(std::string("not a ") + what + " file of this program");
        const auto version = get<std::uint32_t>();
        if (version != MODEL_FILE_VERSION) fail("unsupported format version " + std::to_string(version));
        (void)get<std::uint32_t>();  // flags, none defined yet
    }
    // Checks the trailing checksum and that nothing follows it; returns the checksum.
    std::uint64_t finish() {
        // The stored checksum is read directly from the stream, since read() would add it to the
        // sum it is compared with.
        const std::uint64_t expected = _sum.digest();
        std::uint64_t stored;
        if (_size - _pos != sizeof stored) fail("the file size does not match its contents");
        _in.read(reinterpret_cast<char*>(&stored), sizeof stored);
        if (!_in) fail("reading failed");
        if (stored != expected) fail("checksum mismatch (the file is damaged)");
        return stored;
    }

private:
    std::string _label;
    std::ifstream _in;
    std::uint64_t _size = 0;
    std::uint64_t _pos = 0;
    Checksum _sum;
};

}  // namespace

// Terms are stored as a list of lengths followed by their text without separators: "cat", "dog",
// "it" become 3, 3, 2 and 8 bytes of text. The checksum returned through `stamp` is what
// write_matrix_file needs for the same fit.
PendingFile write_model_file(const std::filesystem::path& path, const TfidfVectorizer& model, std::uint64_t* stamp) {
    const TfidfParams& p = model.params();
    const auto& terms = model.terms();
    std::vector<std::uint32_t> lengths;
    lengths.reserve(terms.size());
    std::uint64_t text_bytes = 0;
    for (const auto& t : terms) {
        lengths.push_back(static_cast<std::uint32_t>(t.size()));
        text_bytes += t.size();
    }
    TempWriter w(path);
    w.write(kModelMagic, sizeof kModelMagic);
    w.put<std::uint32_t>(MODEL_FILE_VERSION);
    w.put<std::uint32_t>(0);
    // The five bytes not named here are zero.
    const std::uint8_t settings[8] = {static_cast<std::uint8_t>(p.sublinear_tf ? 1 : 0),
                                      static_cast<std::uint8_t>(p.ngram_min), static_cast<std::uint8_t>(p.ngram_max)};
    w.write(settings, sizeof settings);
    w.put<std::uint64_t>(p.max_features);
    w.put<std::uint64_t>(terms.size());
    w.put<std::uint64_t>(text_bytes);
    w.put_array(lengths);
    for (const auto& t : terms) w.write(t.data(), t.size());
    w.put_array(model.idf());
    return w.finish(stamp);
}

PendingFile write_matrix_file(const std::filesystem::path& path, const SparseMatrix& m, std::uint64_t model_stamp) {
    TempWriter w(path);
    w.write(kMatrixMagic, sizeof kMatrixMagic);
    w.put<std::uint32_t>(MODEL_FILE_VERSION);
    w.put<std::uint32_t>(0);
    w.put<std::uint64_t>(model_stamp);
    w.put<std::uint64_t>(m.rows);
    w.put<std::uint64_t>(m.cols);
    w.put<std::uint64_t>(m.nnz());
    w.put_array(m.col_starts);
    w.put_array(m.row_indices);
    w.put_array(m.values);
    return w.finish();
}

// The contents are interpreted only after finish() has confirmed the checksum.
LoadedModel load_model_file(const std::filesystem::path& path) {
    Reader r(path);
    r.expect_magic(kModelMagic, "TF-IDF model");
    std::uint8_t settings[8];
    r.read(settings, sizeof settings);
    TfidfParams p;
    p.sublinear_tf = settings[0] != 0;
    p.ngram_min = settings[1];
    p.ngram_max = settings[2];
    p.max_features = static_cast<std::size_t>(r.get<std::uint64_t>());
    const auto n_terms = r.get<std::uint64_t>();
    const auto text_bytes = r.get<std::uint64_t>();
    const auto lengths = r.get_array<std::uint32_t>(n_terms);
    const auto text = r.get_array<char>(text_bytes);
    auto idf = r.get_array<double>(n_terms);
    const std::uint64_t stamp = r.finish();

    std::vector<std::string> terms;
    terms.reserve(lengths.size());
    std::uint64_t at = 0;
    for (std::uint32_t len : lengths) {
        // With 8 bytes of text, lengths 3, 3, 4 fail here, as only 2 bytes remain for the last;
        // lengths 3, 3, 1 stop at 7 and are caught after the loop.
        if (len > text.size() - at) r.fail("term lengths exceed the stored text");
        terms.emplace_back(text.data() + at, len);
        at += len;
    }
    if (at != text.size()) r.fail("term lengths do not cover the stored text");
    try {
        return {TfidfVectorizer::from_parts(p, std::move(terms), std::move(idf)), stamp};
    } catch (const std::invalid_argument& e) {
        r.fail(e.what());
    }
}

SparseMatrix load_matrix_file(const std::filesystem::path& path, std::uint64_t model_stamp, std::uint32_t model_cols) {
    Reader r(path);
    r.expect_magic(kMatrixMagic, "TF-IDF matrix");
    const auto stamp = r.get<std::uint64_t>();
    const auto rows = r.get<std::uint64_t>();
    const auto cols = r.get<std::uint64_t>();
    const auto nnz = r.get<std::uint64_t>();
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // Checked before narrowing to 32 bits; it also keeps cols + 1 below from wrapping to 0.
    if (rows > kMax32 || cols > kMax32) r.fail("matrix dimensions out of range");
    SparseMatrix m;
    m.rows = static_cast<std::uint32_t>(rows);
    m.cols = static_cast<std::uint32_t>(cols);
    m.col_starts = r.get_array<std::uint64_t, LargeArray<std::uint64_t>>(cols + 1);
    m.row_indices = r.get_array<std::uint32_t, LargeArray<std::uint32_t>>(nnz);
    m.values = r.get_array<float, LargeArray<float>>(nnz);
    r.finish();

    // Compared after the checksum, so a damaged file is reported as damaged and not as belonging
    // to another fit.
    if (stamp != model_stamp) r.fail("the matrix belongs to another fit than the model");
    if (m.cols != model_cols) r.fail("the matrix width differs from the model's vocabulary");
    if (m.col_starts.front() != 0 || m.col_starts.back() != nnz) r.fail("inconsistent column offsets");
    for (std::uint32_t j = 0; j < m.cols; ++j) {
        const std::uint64_t s = m.col_starts[j], e = m.col_starts[j + 1];
        // The bound on e must hold before the inner loop runs: offsets 0, 9, 3 with 3 values pass
        // the check of both ends, yet column 0 would read past the arrays. Equal offsets are
        // allowed and mean an empty column.
        if (s > e || e > nnz) r.fail("inconsistent column offsets");
        for (std::uint64_t k = s; k < e; ++k) {
            // Rows must strictly ascend within a column, which also rules out duplicates.
            if (m.row_indices[k] >= m.rows || (k > s && m.row_indices[k] <= m.row_indices[k - 1]))
                r.fail("row indices out of range or out of order");
            // The explicit finite test is needed for NaN, which would pass both comparisons. The
            // small margin above 1 allows for float rounding.
            if (!std::isfinite(m.values[k]) || m.values[k] <= 0.0f || m.values[k] > 1.0f + 1e-5f)
                r.fail("matrix value out of range");
        }
    }
    return m;
}

}  // namespace brightwick::rag
