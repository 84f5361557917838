// Replacing a file so that a power cut or a system crash right after the save leaves either the old
// file or the complete new one under the final name, never an empty or partial one. The content is
// written to a temporary name in the same directory, its data is flushed to the disk, it is renamed
// over the final name, and then the directory is flushed so that the rename itself is on the disk
// (on Windows: the file's buffers are flushed and the rename is done with write-through, which
// covers the directory entry).
//
// One helper for every file the program writes under a final name outside SQLite (conversations,
// the knowledge base's model files, the downloaded model). Each platform has its own
// implementation file. Thread-safe for distinct paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brightwick::durable {

// The steps of a replacement, in the order they happen.
enum class Step {
    write,            // the whole content has been handed to the system
    flush,            // the temporary file's data is on the disk
    rename,           // the temporary file now has the final name
    flush_directory,  // the directory entry is on the disk (POSIX; part of the rename on Windows)
};

const char* step_name(Step step) noexcept;

// Called after each step with the temporary and the final path. A seam for tests, which record the
// order of the steps; none is set in the program. Setting one is not synchronised with replacements
// that are under way on other threads.
using StepObserver = std::function<void(Step, const std::filesystem::path& temp, const std::filesystem::path& target)>;
void set_step_observer(StepObserver observer);

// A file being written under a temporary name for `target`: write() the content, then finish()
// (the data is written out and flushed, the file closed) and commit() (renamed over `target`, the
// directory flushed); commit() finishes first when needed. Dropped before commit(), the temporary
// file is removed. Failures throw std::system_error naming the file. Move-only.
class PendingFile {
public:
    PendingFile(std::filesystem::path temp, std::filesystem::path target);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    void write(const void* data, std::size_t size);
    void finish();
    void commit();

    const std::filesystem::path& temp() const noexcept { return _temp; }
    const std::filesystem::path& target() const noexcept { return _target; }

private:
    void flush_buffer();

    std::filesystem::path _temp, _target;
    std::intptr_t _handle = -1;  // the open file (a descriptor, or a HANDLE on Windows); -1 when closed
    std::string _buffer;
    bool _finished = false;
};

// Writes `content` to `temp` and replaces `target` with it durably.
void write_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view content);

// Replaces `target` durably with `temp`, a file already written and closed by someone else: flushes
// its data, renames it, flushes the directory. `temp` is left in place when this throws.
void replace(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace brightwick::durable
