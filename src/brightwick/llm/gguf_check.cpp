/*
 * Walks the header, metadata and tensor list of a GGUF file and refuses, by throwing
 * InvalidModelError, what the engine could not load. Reader takes its bytes from a Source, either
 * memory or an open file, and moves strictly forward, so the steps follow the order of the file.
 * The metadata entries fill a map of values. The tensor list comes next and needs the alignment
 * from that map, and the checks on the values themselves come last. A count or length from the
 * file is compared with the bytes still left before it leads to an allocation or a skip.
 */
#include "brightwick/llm/gguf_check.h"

#include "brightwick/core/open_file.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/utils/paths.h"

#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace brightwick::llm {
namespace {

namespace fs = std::filesystem;

// What llama.cpp's loader accepts (llama-hparams.h), and what this reader lets a header ask for.
constexpr std::uint64_t kMaxLayers = 512;
constexpr std::uint64_t kMaxExperts = 1024;
// Also bounds the memory reserved for the tensor list before its first entry is read.
constexpr std::uint64_t kMaxTensors = 1u << 20;
constexpr std::uint64_t kMaxKeys = 1u << 16;
constexpr std::uint64_t kMaxKeyBytes = 1u << 16;
constexpr std::uint64_t kMaxStringBytes = 1u << 28;  // a chat template or a merge list entry, with room
// ggml keeps a name in an array of GGML_MAX_NAME characters, and the last one is for the
// terminating zero.
constexpr std::size_t kMaxTensorName = GGML_MAX_NAME - 1;
// Lists of integers up to this length are read for the checks (the per-layer counts are among them);
// longer ones (token types) are passed over.
constexpr std::uint64_t kMaxReadIntegers = 1u << 16;

// GGUF's value types, as numbered in the format.
enum Type : std::uint32_t {
    // The position of each name is its number in the file, so the order must stay. kTypeCount, 13,
    // is the first number without a meaning and also marks a Value whose type is not set.
    kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64, kTypeCount
};
// Bytes per value, indexed by Type. Strings and arrays have 0 because their size is written in the
// file, so this entry must not become a divisor for them.
constexpr std::uint64_t kScalarSize[kTypeCount] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

// The bytes of the file, read front to back.
class Source {
public:
    virtual ~Source() = default;
    virtual void read_into(void* out, std::size_t n) = 0;  // n bytes are there (checked by the caller)
    // The caller checks that n bytes are left here too: fseek can move past the end of a file
    // without an error.
    virtual void skip(std::uint64_t n) = 0;
    std::uint64_t size = 0;
    // Moves with every read and skip and stays at or below size, which the subtraction in
    // remaining() relies on.
    std::uint64_t pos = 0;
};

// Holds a view only, so the bytes must outlive it.
class MemorySource : public Source {
public:
    explicit MemorySource(std::string_view bytes) : _bytes(bytes) { size = bytes.size(); }
    void read_into(void* out, std::size_t n) override {
        std::memcpy(out, _bytes.data() + pos, n);
        pos += n;
    }
    void skip(std::uint64_t n) override { pos += n; }

private:
    std::string_view _bytes;
};

// Borrows the handle and does not close it. The handle must stand at the beginning of the file,
// since pos starts at 0. Failures leave as std::runtime_error, which check_model_file turns into
// its own sentence.
class FileSource : public Source {
public:
    FileSource(std::FILE* file, std::uint64_t file_size) : _file(file) { size = file_size; }
    void read_into(void* out, std::size_t n) override {
        // The size was taken before the reading began, so a file that has shrunk since, or a disk
        // error, shows up here as a short read.
        if (std::fread(out, 1, n, _file) != n) throw std::runtime_error("read");
        pos += n;
    }
    void skip(std::uint64_t n) override {
        // Past what long can reach in one step on some platforms: a few steps.
        while (n > 0) {
            // 2^30 fits a long of 32 bits. A skip of 2.5 GiB takes three steps: 1 GiB, 1 GiB and
            // 0.5 GiB.
            const long step = static_cast<long>(std::min<std::uint64_t>(n, 1u << 30));
            if (std::fseek(_file, step, SEEK_CUR) != 0) throw std::runtime_error("seek");
            n -= static_cast<std::uint64_t>(step);
            pos += static_cast<std::uint64_t>(step);
        }
    }

private:
    std::FILE* _file;
};

// A value of the metadata that the checks below read.
struct Value {
    std::uint32_t type = kTypeCount;
    // For a list this is just the last element that is not negative, so lists are judged by
    // largest and the two any_ flags instead.
    std::optional<std::uint64_t> unsigned_value;  // integers that are not negative, and booleans
    bool negative = false;
    std::string text;                              // strings (up to a few KiB)
    std::uint32_t element_type = kTypeCount;       // arrays
    std::uint64_t count = 0;
    std::uint64_t largest = 0;                     // arrays of integers: the largest element
    bool any_positive = false;
    bool any_negative = false;
};

// Good for one run over a Source that stands at its beginning. A refusal ends the walk at once by
// exception, so the first problem found is the one reported.
class Reader {
public:
    Reader(Source& source, std::string name) : _in(source), _name(std::move(name)) {}

    void run() {
        if (_in.size == 0) fail(" is not a GGUF model file (it is empty).");
        // The size is tested first because magic() reads its 4 bytes without a check of its own.
        if (_in.size < 4 || !magic()) fail(" is not a GGUF model file (it does not begin with the GGUF signature).");
        const std::uint32_t version = u32();
        if (version < 2 || version > 3)
            fail(" uses GGUF version " + std::to_string(version) +
                 ", which this version of Quillon cannot read (versions 2 and 3).");
        const std::uint64_t n_tensors = u64();
        const std::uint64_t n_keys = u64();
        // A tensor entry takes at least 24 bytes even before its extents: 8 for the name's length,
        // 4 for the number of dimensions, 4 for the type and 8 for the offset. With 2400 bytes
        // left, a count above 100 is refused. Dividing the remainder, rather than multiplying the
        // count, cannot overflow.
        if (n_tensors > kMaxTensors || n_tensors > remaining() / 24)
            fail(" is damaged or incomplete: its header counts " + std::to_string(n_tensors) + " tensors, more than the file holds.");
        // The least entry is 12 bytes: 8 for the key's length and 4 for the type.
        if (n_keys > kMaxKeys || n_keys > remaining() / 12)
            fail(" is damaged or incomplete: its header counts " + std::to_string(n_keys) + " metadata entries, more than the file holds.");
        for (std::uint64_t i = 0; i < n_keys; ++i) read_entry();
        read_tensors(n_tensors);
        // Comes after the tensors, so a file that was cut short is reported as incomplete before
        // its values are judged.
        check_values();
    }

private:
    // The sentence starts with the file's name, which is why each text passed in begins with a
    // space or carries on from it.
    [[noreturn]] void fail(const std::string& rest) const { throw InvalidModelError(_name + rest); }
    [[noreturn]] void ends_early() const {
        fail(" is damaged or incomplete: the file ends inside its metadata (an interrupted download or copy?).");
    }

    std::uint64_t remaining() const { return _in.size - _in.pos; }

    void need(std::uint64_t n) {
        if (n > remaining()) ends_early();
    }

    bool magic() {
        char m[4];
        _in.read_into(m, 4);
        return std::memcmp(m, "GGUF", 4) == 0;
    }

    // Reads a number byte by byte, so the result does not depend on the byte order of the machine.
    template <typename T>
    T scalar() {
        need(sizeof(T));
        unsigned char bytes[sizeof(T)];
        _in.read_into(bytes, sizeof(T));
        // GGUF is little-endian.
        std::uint64_t v = 0;
        // Starts at the last byte, the most significant one: 00 02 00 00 in the file gives 0x200,
        // or 512.
        for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | bytes[i];
        T out;
        if constexpr (sizeof(T) == 8) {
            std::memcpy(&out, &v, 8);
        } else {
            // Narrowed by value first, then copied bit for bit. Copying straight out of v would
            // take the wrong bytes on a big-endian machine. The copy also gives signed types their
            // sign: the byte FF read as int8_t is -1.
            const auto narrow = static_cast<std::uint32_t>(v);
            if constexpr (sizeof(T) == 4) std::memcpy(&out, &narrow, 4);
            else if constexpr (sizeof(T) == 2) { const auto n16 = static_cast<std::uint16_t>(v); std::memcpy(&out, &n16, 2); }
            else { const auto n8 = static_cast<std::uint8_t>(v); std::memcpy(&out, &n8, 1); }
        }
        return out;
    }
    std::uint32_t u32() { return scalar<std::uint32_t>(); }
    std::uint64_t u64() { return scalar<std::uint64_t>(); }

    // A string; kept when `keep` (and short), else passed over.
    std::string string(std::uint64_t limit, const char* what, bool keep) {
        const std::uint64_t length = u64();
        // Must come before the allocation below, so that a made-up length cannot ask for more
        // memory than the file has bytes.
        if (length > limit || length > remaining())
            fail(" is damaged or incomplete: " + std::string(what) + " of " + std::to_string(length) +
                 " bytes is longer than the file holds.");
        if (!keep) {
            _in.skip(length);
            return {};
        }
        std::string out(static_cast<std::size_t>(length), '\0');
        if (length > 0) _in.read_into(out.data(), out.size());
        return out;
    }

    // One integer of the given type, for the checks.
    void integer(std::uint32_t type, Value& v) {
        std::int64_t signed_value = 0;
        std::uint64_t plain = 0;
        bool is_signed = false;
        switch (type) {
            case kU8: case kBool: plain = scalar<std::uint8_t>(); break;
            case kI8: signed_value = scalar<std::int8_t>(); is_signed = true; break;
            case kU16: plain = scalar<std::uint16_t>(); break;
            case kI16: signed_value = scalar<std::int16_t>(); is_signed = true; break;
            case kU32: plain = scalar<std::uint32_t>(); break;
            case kI32: signed_value = scalar<std::int32_t>(); is_signed = true; break;
            case kU64: plain = scalar<std::uint64_t>(); break;
            case kI64: signed_value = scalar<std::int64_t>(); is_signed = true; break;
            default: return;
        }
        // A negative element leaves largest alone and only raises the flags: the list 4, -1, 8
        // ends with largest 8 and any_negative set, and count() then refuses it.
        if (is_signed && signed_value < 0) {
            v.negative = true;
            v.any_negative = true;
            return;
        }
        const std::uint64_t value = is_signed ? static_cast<std::uint64_t>(signed_value) : plain;
        v.unsigned_value = value;
        v.largest = std::max(v.largest, value);
        if (value > 0) v.any_positive = true;
    }

    // Reads one key with its value and files it under the key. Whatever the type, it must consume
    // exactly the bytes of the value, or the next entry would be read from the wrong place.
    void read_entry() {
        const std::string key = string(kMaxKeyBytes, "a metadata key", true);
        const std::uint32_t type = u32();
        if (type >= kTypeCount) fail(" is damaged: the metadata entry " + key + " has an unknown type.");
        Value value;
        value.type = type;
        if (type == kString) {
            value.text = string(kMaxStringBytes, ("the value of " + key).c_str(), true);
            // The checks compare short names only, so a long text such as a chat template is not
            // kept. An architecture name this long becomes empty and is refused by check_values().
            if (value.text.size() > 4096) value.text.clear();
        } else if (type == kArray) {
            const std::uint32_t element = u32();
            // Lists of lists are turned away here, before their size of 0 could be used as a
            // divisor below.
            if (element >= kTypeCount || element == kArray)
                fail(" is damaged: the metadata entry " + key + " is a list of an unknown type.");
            const std::uint64_t count = u64();
            // A string takes at least the 8 bytes of its length. With 80 bytes left, a list can
            // count 10 strings or 20 values of type kU32.
            const std::uint64_t least = element == kString ? 8 : kScalarSize[element];
            if (count > remaining() / least)
                fail(" is damaged or incomplete: the metadata entry " + key + " counts " + std::to_string(count) +
                     " values, more than the file holds.");
            value.element_type = element;
            value.count = count;
            if (element == kString) {
                // Only the vocabulary needs its texts, to find duplicates. Other lists of strings
                // are walked, because each length must be read to find the next, but not stored.
                const bool tokens = key == "tokenizer.ggml.tokens";
                std::unordered_set<std::string> seen;
                // The capacity is only a hint and is capped, so a huge count does not reserve a
                // huge table up front.
                if (tokens) seen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 20)));
                for (std::uint64_t i = 0; i < count; ++i) {
                    std::string s = string(kMaxStringBytes, ("a value of " + key).c_str(), tokens);
                    if (!tokens) continue;
                    // The engine names an empty token after its place and needs every token spelled once.
                    if (s.empty()) s = "[EMPTY_" + std::to_string(i) + "]";
                    if (!seen.insert(std::move(s)).second)
                        fail(" cannot be used: its vocabulary spells token " + std::to_string(i) + " like an earlier one.");
                }
            } else if (element == kF32 || element == kF64 || count > kMaxReadIntegers) {
                // The product cannot overflow, since count was held to remaining() divided by this
                // same size.
                need(count * kScalarSize[element]);
                _in.skip(count * kScalarSize[element]);
            } else {
                for (std::uint64_t i = 0; i < count; ++i) integer(element, value);
            }
        } else if (type == kF32 || type == kF64) {
            need(kScalarSize[type]);
            _in.skip(kScalarSize[type]);
        } else {
            integer(type, value);
        }
        // emplace keeps the first entry and reports the second. The key is const and therefore
        // copied, so the message can still name it.
        if (!_values.emplace(key, std::move(value)).second) fail(" is damaged: it holds the metadata entry " + key + " twice.");
    }

    void read_tensors(std::uint64_t n_tensors) {
        // The format's default when the metadata does not set one.
        std::uint64_t alignment = 32;
        if (const auto it = _values.find("general.alignment"); it != _values.end()) {
            const Value& a = it->second;
            // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47
            // is 32. Zero would pass that test and then be divided by, so it is ruled out
            // separately.
            if (a.type != kU32 || !a.unsigned_value || *a.unsigned_value == 0 || (*a.unsigned_value & (*a.unsigned_value - 1)) != 0)
                fail(" is damaged: its alignment is not a power of two.");
            alignment = *a.unsigned_value;
        }
        struct Tensor {
            std::uint64_t offset, bytes;
        };
        std::vector<Tensor> tensors;
        // run() has already held n_tensors to kMaxTensors and to what the file can contain.
        tensors.reserve(static_cast<std::size_t>(n_tensors));
        std::unordered_set<std::string> names;
        for (std::uint64_t i = 0; i < n_tensors; ++i) {
            std::string name = string(kMaxTensorName, "a tensor name", true);
            const std::uint32_t n_dims = u32();
            if (n_dims == 0 || n_dims > GGML_MAX_DIMS) fail(" is damaged: tensor " + name + " has " + std::to_string(n_dims) + " dimensions.");
            std::uint64_t elements = 1;
            std::uint64_t first = 0;
            for (std::uint32_t d = 0; d < n_dims; ++d) {
                const std::uint64_t extent = u64();
                if (d == 0) first = extent;
                // Tests by division before multiplying, so the product stays within INT64_MAX. An
                // extent of 0 is allowed, skips the division and makes the tensor empty.
                if (extent > static_cast<std::uint64_t>(INT64_MAX) || (extent != 0 && elements > static_cast<std::uint64_t>(INT64_MAX) / extent))
                    fail(" is damaged: tensor " + name + " is larger than any file.");
                elements *= extent;
            }
            const std::uint32_t type = u32();
            // The range comes first because ggml looks the type up in a table. A number inside the
            // range can still have no block or type size, and the block size is a divisor below.
            if (type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0 ||
                ggml_type_size(static_cast<ggml_type>(type)) == 0)
                fail(" cannot be used: tensor " + name + " has a weight type this version of Quillon does not know.");
            const auto block = static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
            // Weights are packed in blocks along the first dimension. With blocks of 32, a first
            // extent of 4096 makes 128 blocks, while 100 would leave 4 elements over.
            if (first % block != 0) fail(" is damaged: tensor " + name + " does not fill its last block.");
            const auto type_size = static_cast<std::uint64_t>(ggml_type_size(static_cast<ggml_type>(type)));
            // Exact, because the first extent is a multiple of the block and so is the product.
            // For 4096 x 2 elements of Q4_0, 32 to a block of 18 bytes, this is 256 blocks and
            // 4608 bytes.
            const std::uint64_t blocks = elements / block;
            if (blocks != 0 && type_size > UINT64_MAX / blocks) fail(" is damaged: tensor " + name + " is larger than any file.");
            const std::uint64_t offset = u64();
            if (offset % alignment != 0) fail(" is damaged: tensor " + name + " is not aligned.");
            if (!names.insert(name).second) fail(" is damaged: it holds the tensor " + name + " twice.");
            // The offset counts from the start of the tensor data, which is not known until the
            // whole list has been read. The end of each tensor is therefore worked out in a second
            // pass.
            tensors.push_back({offset, blocks * type_size});
        }
        if (tensors.empty()) fail(" holds no weights.");
        // The data begins at the next multiple of the alignment after the list: at position 1000
        // with alignment 32, that is 1024.
        const std::uint64_t data_start = (_in.pos + alignment - 1) / alignment * alignment;
        std::uint64_t needed = data_start;
        for (const Tensor& t : tensors) {
            // The first test keeps the subtraction in the second from wrapping around, and
            // together they keep the sum below from overflowing.
            if (t.offset > UINT64_MAX - data_start || t.bytes > UINT64_MAX - data_start - t.offset)
                fail(" is damaged: a tensor lies beyond any file.");
            needed = std::max(needed, data_start + t.offset + t.bytes);
        }
        // Only a file that is too short is refused; bytes after the last tensor do not matter.
        if (needed > _in.size)
            fail(" is incomplete: " + std::to_string(_in.size) + " of " + std::to_string(needed) +
                 " bytes (an interrupted download or copy?).");
    }

    const Value* find(const std::string& key) const {
        const auto it = _values.find(key);
        return it == _values.end() ? nullptr : &it->second;
    }

    // A count of the header: an integer of any width that is not negative, or a list of them.
    std::optional<std::uint64_t> count(const std::string& key, const char* what) const {
        const Value* v = find(key);
        if (v == nullptr) return std::nullopt;
        // Comes before the test for a whole number: a negative integer has no unsigned_value
        // either and would get the wrong sentence.
        if (v->negative || v->any_negative) fail(" cannot be used: its " + std::string(what) + " is negative.");
        // Some models give one count per layer, and the largest has to fit: 8, 8, 0 counts as 8.
        // An empty list counts as 0.
        if (v->type == kArray) return v->largest;
        if (!v->unsigned_value) fail(" cannot be used: its " + std::string(what) + " is not a whole number.");
        return v->unsigned_value;
    }

    // The header values llama.cpp's loader asserts on (the process would end there).
    void check_values() const {
        const Value* arch = find("general.architecture");
        if (arch == nullptr || arch->type != kString || arch->text.empty()) fail(" names no model architecture.");
        // The remaining keys about the model's shape begin with this name, such as
        // llama.block_count for the architecture llama.
        const std::string& a = arch->text;

        const auto layers = count(a + ".block_count", "layer count");
        // A file without the key passes; only a count that is given is held to the range.
        if (layers && (*layers == 0 || *layers > kMaxLayers))
            fail(" cannot be used: it has " + std::to_string(*layers) + " layers, and the engine takes 1 to " +
                 std::to_string(kMaxLayers) + ".");
        if (const auto next = count(a + ".nextn_predict_layers", "count of prediction layers"); next && layers && *next > *layers)
            fail(" cannot be used: it has more prediction layers than layers.");

        // Missing counts read as 0, so a model without experts meets the second branch of the test
        // below.
        const std::uint64_t experts = count(a + ".expert_count", "expert count").value_or(0);
        const std::uint64_t used = count(a + ".expert_used_count", "count of experts used").value_or(0);
        const std::uint64_t groups = count(a + ".expert_group_count", "count of expert groups").value_or(0);
        const std::uint64_t groups_used = count(a + ".expert_group_used_count", "count of expert groups used").value_or(0);
        if (experts > kMaxExperts)
            fail(" cannot be used: it has " + std::to_string(experts) + " experts, and the engine takes at most " +
                 std::to_string(kMaxExperts) + ".");
        // 8 experts with 2 used and no groups fit. 64 experts in 8 groups fit when 1 to 7 groups
        // are used, as 64 divides evenly by 8. Groups of 0 or 1 mean no grouping, and testing that
        // first keeps 0 out of the modulo. Without experts, the used and group counts must be 0 as
        // well.
        const bool experts_fit = experts > 0 ? used > 0 && used <= experts && groups < experts &&
                                                   (groups <= 1 || (experts % groups == 0 && groups_used > 0 && groups_used < groups))
                                             : used == 0 && groups == 0;
        if (!experts_fit) fail(" cannot be used: its counts of experts contradict each other.");

        if (const Value* heads = find(a + ".attention.head_count")) {
            if (heads->negative || heads->any_negative) fail(" cannot be used: its count of attention heads is negative.");
            // In a list, one layer with heads is enough: 0, 12, 0 passes, and only a list without
            // a positive element counts as none.
            const bool none = heads->type == kArray ? !heads->any_positive : heads->unsigned_value.value_or(0) == 0;
            // Recurrent models have no attention and say 0 heads; the others need some.
            const bool recurrent = a == "mamba" || a == "mamba2" || a.starts_with("rwkv");
            if (none && !recurrent) fail(" cannot be used: it has 0 attention heads.");
        }
        if (const Value* scaling = find(a + ".rope.scaling.type"); scaling && scaling->type == kString) {
            static const char* known[] = {"none", "linear", "yarn", "longrope"};
            if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return scaling->text == k; }))
                fail(" cannot be used: its rope scaling \"" + scaling->text + "\" is not one the engine knows.");
        }
        const Value* tokens = find("tokenizer.ggml.tokens");
        if (tokens != nullptr && (tokens->type != kArray || tokens->element_type != kString))
            fail(" is damaged: its vocabulary is not a list of texts.");
        if (tokens != nullptr && tokens->count == 0) fail(" cannot be used: its vocabulary is empty.");
        // The engine numbers tokens with a signed 32-bit integer.
        if (tokens != nullptr && tokens->count > INT32_MAX) fail(" cannot be used: its vocabulary is larger than the engine takes.");
    }

    // Not owned; the Source must outlive the Reader.
    Source& _in;
    std::string _name;
    std::map<std::string, Value> _values;
};

}  // namespace

// The view must cover the whole file, weights included, because its size is compared with where
// the last tensor ends.
void check_model_bytes(std::string_view bytes, const std::string& name) {
    MemorySource source(bytes);
    Reader(source, name).run();
}

bool has_gguf_signature(const fs::path& path) {
    UniqueFile file(open_file(path, "rb"));
    char magic[4] = {};
    // A file that did not open stops the chain before fread, and one shorter than 4 bytes fails
    // the count, so both give false.
    return file && std::fread(magic, 1, 4, file.get()) == 4 && std::memcmp(magic, "GGUF", 4) == 0;
}

void check_model_file(const fs::path& path) {
    // Only the last part of the path goes into the messages, not the folders it lies in.
    const std::string name = paths::utf8_path(path.filename());
    std::error_code ec;
    // With an error code passed in, a missing or unreachable path gives false here instead of a
    // filesystem exception.
    if (!fs::is_regular_file(path, ec)) throw InvalidModelError("Not a file: " + name + ".");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw InvalidModelError("Cannot read " + name + ": " + ec.message() + ".");
    UniqueFile file(open_file(path, "rb"));
    if (!file) throw InvalidModelError("Cannot read " + name + ".");
    // Reads of a few bytes at a time: a larger buffer than the default's.
    std::vector<char> buffer(1u << 16);
    // Has to come before the first read, since a stream's buffer may only be set while nothing
    // else has been done with it.
    std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
    FileSource source(file.get(), size);
    try {
        Reader(source, name).run();
    } catch (const InvalidModelError&) {
        // Refusals already carry their full sentence and pass unchanged. What reaches the next
        // handler, such as a failed read or seek in FileSource, has no text fit to show and gets
        // one there.
        throw;
    } catch (const std::runtime_error&) {
        throw InvalidModelError("Cannot read " + name + ".");
    }
}

}  // namespace brightwick::llm
