// The few named error types that cross component boundaries. Each boundary (the service, the
// window, the program entry) maps these to what its user sees, in one place.
#pragma once

#include <stdexcept>
#include <string>

namespace brightwick {

// A file the operation needs does not exist (the model file, most of all).
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Neither the data directory nor the installation holds the model; the message is always
// "MODEL_NOT_FOUND". Start-up offers the download only for this condition.
class ModelNotFoundError : public FileNotFoundError {
public:
    ModelNotFoundError() : FileNotFoundError("MODEL_NOT_FOUND") {}
};

// The model download failed; the message begins "Download failed: " and cause() keeps the
// underlying failure's text.
class DownloadError : public std::runtime_error {
public:
    explicit DownloadError(const std::string& cause)
        : std::runtime_error("Download failed: " + cause), _cause(cause) {}
    const std::string& cause() const noexcept { return _cause; }

private:
    std::string _cause;
};

// A settings value could not be converted to its field's type; the message names the field.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brightwick
