// The first-launch window: shown before the main window when no model file is in place, it
// downloads the model on a worker thread, shows the progress, offers Retry after each failure, and
// closes itself 1200 ms after success. From the start it also offers "Choose a model file…": a
// GGUF file the user already has is checked, brought into the models folder and chosen, in place
// of the download.
//
// FirstLaunchWindow is UI thread only. Its download worker never touches it: the worker holds a
// DownloadContext and posts every change through the context's dispatcher, which drops them once
// the window is gone.
#pragma once

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace brightwick::gui {

class UiDispatcher;

class FirstLaunchWindow : public QWidget {
    Q_OBJECT

public:
    // What the download worker holds instead of the window. Thread-safe.
    struct DownloadContext {
        std::shared_ptr<UiDispatcher> ui;
        std::atomic<bool> success{false};
        // Set once the user has chosen a model file: the download stops and reports nothing more.
        std::atomic<bool> chose_file{false};
        FirstLaunchWindow* window = nullptr;  // used only inside posted calls, which run only while it exists
    };

    static constexpr int kProgressSteps = 10000;  // the bar's range: fraction × kProgressSteps

    FirstLaunchWindow();
    ~FirstLaunchWindow() override;

    // Written by the worker, read once the window has gone.
    std::shared_ptr<DownloadContext> context() const { return _context; }

    // Starts a download worker running _do_download.
    void start_download();

    // Checks the model file on a worker and, when it is usable, brings it into the models folder,
    // makes it the chosen model and closes the window as a successful download does; otherwise says
    // why and copies nothing. What "Choose a model file…" does after its file dialog. UI thread.
    void choose_model_file(const std::filesystem::path& file);

    // The widgets, by object name: "heading", "subtitle", the bar "downloadProgress", the button
    // "chooseModel", the size line "sizeLabel", the status line "statusLabel", and every Retry
    // button made so far, "retry", oldest first (pressed ones are hidden).

private:
    // Body of the download worker and its progress callback; they run on the worker.
    static void _do_download(const std::shared_ptr<DownloadContext>& context);
    static void _on_progress(const std::shared_ptr<DownloadContext>& context, std::uint64_t downloaded,
                             std::uint64_t total);

    // Adds a Retry button below the other elements. UI thread.
    void _add_retry_btn();

    std::shared_ptr<DownloadContext> _context;
    QVBoxLayout* _stack = nullptr;
    QLabel* _heading = nullptr;
    QLabel* _subtitle = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _size_label = nullptr;
    QLabel* _status_label = nullptr;
    QPushButton* _choose_btn = nullptr;
    // Every Retry button made so far, oldest first; pressed ones are hidden.
    std::vector<QPushButton*> _retry_buttons;
};

// Shows the first-launch window, runs its event loop until the window is gone (closed by the
// user, or by itself after success) and returns whether the download succeeded. UI thread; needs
// a QApplication.
bool _show_download_window();

}  // namespace brightwick::gui
