// The system calls behind durable_file.h, one implementation file per platform. Internal to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace brightwick::durable::detail {

// Creates (or truncates) `path` for writing; the handle, never -1.
std::intptr_t open_for_writing(const std::filesystem::path& path);
void write_all(std::intptr_t handle, const char* data, std::size_t size, const std::filesystem::path& path);
// Flushes the file's data (and what is needed to read it back) to the disk.
void flush(std::intptr_t handle, const std::filesystem::path& path);
// Closes; throws when the system reports a failure of the close itself.
void close(std::intptr_t handle, const std::filesystem::path& path);
// Closes without reporting anything, for clean-up after a failure.
void close_quietly(std::intptr_t handle) noexcept;
// Opens an existing file, flushes it and closes it again.
void flush_existing(const std::filesystem::path& path);
// Renames `from` over `to` (replacing it), with write-through where the platform offers it.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes the directory's entries to the disk; false when the platform has no such step (the
// rename already covered it).
bool flush_directory(const std::filesystem::path& dir);

}  // namespace brightwick::durable::detail
