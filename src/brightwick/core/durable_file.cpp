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
    : temp_(std::move(temp)), target_(std::move(target)), handle_(detail::open_for_writing(temp_)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      handle_(std::exchange(other.handle_, -1)),
      buffer_(std::move(other.buffer_)),
      finished_(other.finished_) {
    other.temp_.clear();
}

PendingFile::~PendingFile() {
    if (handle_ != -1) detail::close_quietly(handle_);
    if (temp_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
}

void PendingFile::flush_buffer() {
    detail::write_all(handle_, buffer_.data(), buffer_.size(), temp_);
    buffer_.clear();
}

void PendingFile::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    if (buffer_.size() + size > kBufferSize) {
        flush_buffer();
        if (size >= kBufferSize) {
            detail::write_all(handle_, p, size, temp_);
            return;
        }
    }
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
    buffer_.append(p, size);
}

void PendingFile::finish() {
    if (finished_) return;
    flush_buffer();
    report(Step::write, temp_, target_);
    detail::flush(handle_, temp_);
    report(Step::flush, temp_, target_);
    detail::close(std::exchange(handle_, -1), temp_);
    finished_ = true;
}

void PendingFile::commit() {
    finish();
    rename_and_flush_directory(temp_, target_);
    temp_.clear();  // nothing left to remove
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
