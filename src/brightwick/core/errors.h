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
        : std::runtime_error("Download failed: " + cause), cause_(cause) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

// A settings value could not be converted to its field's type; the message names the field.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An HTTP failure with the status and the detail text the service answers with.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

}  // namespace brightwick
