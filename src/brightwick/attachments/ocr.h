// Optical character recognition through the Tesseract executable: finding the engine, the one-time
// availability probe, and recognising one image file. Thread-safe: the probe runs once per process
// (under a lock), after which the chosen executable and the availability flag are only read.
#pragma once

#include "brightwick/attachments/stop.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace brightwick::attachments {

// The OCR engine bundled with the installation: the resource root's vendor/tesseract/tesseract.exe
// in a packaged build, else the first vendor/tesseract/tesseract.exe (on Linux and macOS also
// vendor/tesseract/tesseract) found in the directory of the running program or any directory above
// it. Nothing when neither exists; the system search path is then the caller's fallback.
std::optional<std::filesystem::path> _get_tesseract_cmd();

// The availability probe: chooses the executable (bundled, else "tesseract" from the search path)
// and asks it for its version. Runs once per process; later calls return the stored outcome.
bool _configure_tesseract();

// The recognised text of an image file (engine defaults, trimmed) and whether OCR was available.
// Unavailable: {"", false}. A failure of decoding or recognition, including the engine running past
// its time limit, is logged as "OCR failed: ..." and gives {"", true}; it never escapes.
// The engine is killed, and ExtractionStopped thrown, once `stop` says so.
std::pair<std::string, bool> extract_image_ocr(const std::filesystem::path& path, const StopCheck& stop = {});

// The same for an image file's bytes (PNG, JPEG, ...), as made in memory.
std::pair<std::string, bool> recognise_image(std::string image, const StopCheck& stop = {});

// The longest one engine call may take before it is killed.
inline constexpr std::chrono::seconds kDefaultOcrTimeLimit{120};

// Test hooks. The upward search of discovery starts at `dir` instead of the program's directory
// (std::nullopt restores it); the next _configure_tesseract() probes again; engine calls get
// `limit` instead of the default.
void _set_tesseract_search_start(std::optional<std::filesystem::path> dir);
void _reset_tesseract_probe();
void _set_ocr_time_limit(std::chrono::milliseconds limit);

}  // namespace brightwick::attachments
