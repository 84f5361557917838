/*
 * Gathers written bytes in a buffer and passes them to a temporary file, which finish() flushes
 * and closes before commit() renames it over the target. That order matters: a rename reaching the
 * disk ahead of the data could expose a partial file. replace() joins the same path at the flush,
 * for content already written. One observer, shared by the whole process, is told of steps once
 * they have succeeded.
 */
#include "brightwick/core/durable_file.h"

#include "brightwick/core/durable_file_platform.h"

#include <system_error>
#include <utility>

namespace brightwick::durable {
namespace {

// Writes reach the system in pieces of this size; smaller writes are gathered first.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

StepObserver& observer() {
    static StepObserver instance;
    return instance;
}

void report(Step step, const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (const StepObserver& o = observer()) o(step, temp, target);
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// The rename and the directory flush, the last two steps of every replacement.
void rename_and_flush_directory(const std::filesystem::path& temp, const std::filesystem::path& target) {
    detail::rename_over(temp, target);
    report(Step::rename, temp, target);
    // Only a platform with a separate directory flush returns true, so elsewhere the observer's
    // last step is the rename.
    if (detail::flush_directory(directory_of(target))) report(Step::flush_directory, temp, target);
}

}  // namespace

const char* step_name(Step step) noexcept {
    switch (step) {
        case Step::write: return "write";
        case Step::flush: return "flush";
        case Step::rename: return "rename";
        case Step::flush_directory: return "flush directory";
    }
    return "?";
}

void set_step_observer(StepObserver o) { observer() = std::move(o); }

PendingFile::PendingFile(std::filesystem::path temp, std::filesystem::path target)
    : _temp(std::move(temp)), _target(std::move(target)), _handle(detail::open_for_writing(_temp)) {}

// The source is left with handle -1 and an empty temporary path, so its destructor neither closes
// nor removes the file that now belongs here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : _temp(std::move(other._temp)),
      _target(std::move(other._target)),
      _handle(std::exchange(other._handle, -1)),
      _buffer(std::move(other._buffer)),
      _finished(other._finished) {
    other._temp.clear();
}

PendingFile::~PendingFile() {
    if (_handle != -1) detail::close_quietly(_handle);
    if (_temp.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(_temp, ignored);
}

void PendingFile::flush_buffer() {
    detail::write_all(_handle, _buffer.data(), _buffer.size(), _temp);
    _buffer.clear();
}

void PendingFile::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    // With 1,048,000 bytes gathered, a write of 1,000 would pass 1,048,576, so the gathered bytes
    // go out first and keep their order. The 1,000 are then gathered, while a piece of 1 MiB or
    // more skips the buffer.
    if (_buffer.size() + size > kBufferSize) {
        flush_buffer();
        if (size >= kBufferSize) {
            detail::write_all(_handle, p, size, _temp);
            return;
        }
    }
    if (_buffer.capacity() < kBufferSize) _buffer.reserve(kBufferSize);
    _buffer.append(p, size);
}

void PendingFile::finish() {
    if (_finished) return;
    flush_buffer();
    report(Step::write, _temp, _target);
    detail::flush(_handle, _temp);
    report(Step::flush, _temp, _target);
    // The member becomes -1 before the close runs, so if that throws, the destructor does not
    // close the handle again.
    detail::close(std::exchange(_handle, -1), _temp);
    _finished = true;
}

void PendingFile::commit() {
    finish();
    rename_and_flush_directory(_temp, _target);
    _temp.clear();  // nothing left to remove
}

void write_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view content) {
    PendingFile file(temp, target);
    file.write(content.data(), content.size());
    file.commit();
}

void replace(const std::filesystem::path& temp, const std::filesystem::path& target) {
    detail::flush_existing(temp);
    report(Step::flush, temp, target);
    rename_and_flush_directory(temp, target);
}

}  // namespace brightwick::durable
