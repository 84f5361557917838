/*
 * Shows a small setup window while a model file is downloaded, or imported from a file the user
 * picks, and tells the caller whether either one succeeded. Both jobs run on detached threads that
 * share a DownloadContext with the window. They never touch widgets themselves: they compute texts
 * and bar positions, then post the widget changes through the context's dispatcher. The flag
 * chose_file makes a running download give way to an import, and success carries the outcome past
 * the window's own deletion. Closing the window, by the user or by the timer after success, ends
 * the event loop the caller waits in.
 */
#include "brightwick/gui/first_launch/first_launch_window.h"

#include "brightwick/gui/common/file_dialogs.h"
#include "brightwick/gui/first_launch/download_progress.h"

#include "brightwick/core/errors.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

namespace brightwick::gui {
namespace {

// Keeps the final message on screen for 1.2 seconds before the window closes itself.
constexpr int kCloseDelayMs = 1200;

// The text is centred inside the label because labels stacked at full width are as wide as the
// window, so centring the widget alone would not move the text. The parent owns the label.
QLabel* make_label(const QString& text, int size, bool bold, const char* color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(theme::font(theme::Family::Default, size, bold));
    theme::set_text_color(label, color);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// The context is shared, not owned by the window alone, because the detached threads may still be
// using it after the window has been deleted.
FirstLaunchWindow::FirstLaunchWindow() : QWidget(nullptr), _context(std::make_shared<DownloadContext>()) {
    _context->ui = UiDispatcher::create(this);
    // A plain pointer that workers only copy. It is dereferenced solely inside functions posted to
    // the dispatcher, which run on the UI thread while the window still exists.
    _context->window = this;

    // Closing must also destroy the window: _show_download_window() leaves its loop on the
    // destroyed signal, not on the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quillon \u2014 First Launch Setup"));
    setFixedSize(460, 260);

    _stack = new QVBoxLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    _stack->setSpacing(0);

    _heading = make_label(QStringLiteral("\u26A1  Quillon"), 20, true, theme::kBrand, this);
    _heading->setObjectName(QStringLiteral("heading"));
    stack(_stack, _heading, Margins::y(24, 4), true);
    _subtitle = make_label(QStringLiteral("Downloading AI model \u2014 one-time setup"), 12, false, theme::kLabelText, this);
    _subtitle->setObjectName(QStringLiteral("subtitle"));
    stack(_stack, _subtitle, Margins::y(0, 16), true);

    // The progress bar, and beside it the way out for whoever has a model file already.
    auto* progress_row = new QWidget(this);
    auto* progress_layout = new QHBoxLayout(progress_row);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_layout->setSpacing(10);
    _progress = new QProgressBar(progress_row);
    _progress->setObjectName(QStringLiteral("downloadProgress"));
    // Bar, spacing and button take 230 + 10 + 180 = 420 pixels of the fixed 460, so widening one
    // of them has to stay within the remaining 40.
    _progress->setFixedSize(230, 16);
    // The same step count is passed to progress_steps(), so its results can be set on the bar
    // directly.
    _progress->setRange(0, kProgressSteps);
    _progress->setValue(0);
    _progress->setTextVisible(false);
    _progress->setStyleSheet(QStringLiteral("QProgressBar, QProgressBar::chunk { border-radius: 8px; }"));
    _choose_btn = new QPushButton(QStringLiteral("Choose a model file\u2026"), progress_row);
    _choose_btn->setObjectName(QStringLiteral("chooseModel"));
    _choose_btn->setFixedWidth(180);
    progress_layout->addWidget(_progress, 0, Qt::AlignVCenter);
    progress_layout->addWidget(_choose_btn, 0, Qt::AlignVCenter);
    stack(_stack, progress_row, Margins::y(0, 8));
    connect(_choose_btn, &QPushButton::clicked, this, [this] {
        const QString file =
            choose_open_file(this, QStringLiteral("Choose a model file"), QStringLiteral("GGUF models (*.gguf)"));
        // An empty name means the dialog was cancelled, and the download goes on undisturbed. The
        // path is built from UTF-16, so names outside ASCII do not depend on the narrow encoding
        // of the system.
        if (!file.isEmpty()) choose_model_file(std::filesystem::path(file.toStdU16String()));
    });

    _size_label = make_label(QStringLiteral("Starting download\u2026"), 11, false, theme::kSecondaryText, this);
    _size_label->setObjectName(QStringLiteral("sizeLabel"));
    stack(_stack, _size_label, {}, true);
    _status_label = make_label(QString(), 11, false, theme::kAlert, this);
    _status_label->setObjectName(QStringLiteral("statusLabel"));
    // A failure message can be longer than the window is wide.
    _status_label->setWordWrap(true);
    stack(_stack, _status_label, Margins::y(4, 4), true);
    // Elements are stacked from the top; the spare height stays below them.
    _stack->addStretch(1);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // move() takes the top-left corner, so half the size is subtracted: a centre of (959, 519)
        // puts the window at (729, 389). The fixed size set above makes width() and height() valid
        // before the window is shown.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

// Detaching comes first, while the object is still whole. It waits for a post in progress, and
// whatever the threads post later is dropped.
FirstLaunchWindow::~FirstLaunchWindow() { _context->ui->detach(); }

void FirstLaunchWindow::start_download() {
    // A background thread: it does not keep the process alive, and is abandoned with it.
    std::thread([context = _context] { _do_download(context); }).detach();
}

// Runs on the worker thread and gets the context instead of the window, so it can outlive the
// window.
void FirstLaunchWindow::_do_download(const std::shared_ptr<DownloadContext>& context) {
    try {
        models::download_model(paths::get_app_data_dir(), [&context](std::uint64_t downloaded, std::uint64_t total) {
            // A chosen model file ends the download (the partial file is removed).
            if (context->chose_file) throw std::runtime_error("a model file was chosen instead");
            _on_progress(context, downloaded, total);
        });
    } catch (const DownloadError& e) {
        // The failure may be the one raised above to stop the download. The import thread then
        // reports to the user, so nothing is shown here.
        if (context->chose_file) return;
        // The message is copied into the posted function, which runs after the exception is gone.
        context->ui->post([w = context->window, text = "\u2717 " + std::string(e.what())] {
            w->_status_label->setText(QString::fromStdString(text));
            w->_add_retry_btn();
        });
        return;
    } catch (...) {
        // Any other failure leaves the window as it is; the user closes it, which counts as failure.
        return;
    }
    if (context->chose_file) return;
    // Set before the post, so a user who closes the window during the final delay still gets a
    // successful result.
    context->success = true;
    context->ui->post([w = context->window] {
        w->_choose_btn->setEnabled(false);
        w->_status_label->setText(QStringLiteral("\u2713 Download complete! Launching\u2026"));
        // With the window as context, the timer does not fire if the user has closed the window
        // first.
        QTimer::singleShot(kCloseDelayMs, w, [w] { w->close(); });
    });
}

// Called on the worker thread for each report. Without a total the bar keeps its position and only
// the label changes, for example to "Downloaded: 5.0 MB".
void FirstLaunchWindow::_on_progress(const std::shared_ptr<DownloadContext>& context, std::uint64_t downloaded,
                                     std::uint64_t total) {
    const QString text = QString::fromStdString(size_label_text(downloaded, total));
    const std::optional<int> bar = progress_steps(downloaded, total, kProgressSteps);
    if (!bar) {
        context->ui->post([w = context->window, text] { w->_size_label->setText(text); });
        return;
    }
    context->ui->post([w = context->window, text, steps = *bar] {
        w->_progress->setValue(steps);
        w->_size_label->setText(text);
    });
}

// Called on the UI thread only. The stretch is the last item of the stack, so inserting at count()
// - 1 lands just above it.
void FirstLaunchWindow::_add_retry_btn() {
    // The margins live on a holder, so hiding the holder takes the button and its margins out of
    // the layout together.
    auto* holder = new QWidget(this);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(0, 8, 0, 8);
    auto* button = new QPushButton(QStringLiteral("Retry"), holder);
    button->setObjectName(QStringLiteral("retry"));
    button->setFixedWidth(100);
    button->setStyleSheet(theme::sheet(QStringLiteral("QPushButton { background-color: @alert; color: @darkText; }"
                                                      "QPushButton:hover { background-color: @accenthover; }")));
    holder_layout->addWidget(button, 0, Qt::AlignHCenter);
    // Below every other element, above the spare space.
    _stack->insertWidget(_stack->count() - 1, holder);
    // A child added to a window already on screen is shown only when asked.
    holder->show();
    // Hidden buttons stay in this list, as each retry hides its holder and a later failure adds a
    // new one. Whether a retry is on offer must therefore be read from the holders, not from the
    // list's size.
    _retry_buttons.push_back(button);
    connect(button, &QPushButton::clicked, this, [this, holder] {
        holder->hide();
        start_download();
    });
}

// Called on the UI thread. The button stays disabled while the worker runs, so two imports cannot
// overlap; it is enabled again only on failure.
void FirstLaunchWindow::choose_model_file(const std::filesystem::path& file) {
    _choose_btn->setEnabled(false);
    _status_label->setText(QString());
    _size_label->setText(QStringLiteral("Checking %1\u2026").arg(QString::fromStdU16String(file.filename().u16string())));
    std::thread([context = _context, file] {
        std::optional<std::filesystem::path> chosen;
        std::string failure;
        try {
            // Inspected before chose_file is set: if this throws, a running download carries on
            // and no retry button is needed.
            llm::inspect_model_file(file);
            // From here on the download, if still running, gives way.
            context->chose_file = true;
            chosen = models::import_model_file(file, paths::get_app_data_dir(), [&context](std::uint64_t done, std::uint64_t total) {
                const std::optional<int> bar = progress_steps(done, total, kProgressSteps);
                // Without a total there is no position, and the bar is set to 0 instead of keeping
                // what the download had reached.
                context->ui->post([w = context->window, steps = bar.value_or(0),
                                   text = QString::fromStdString("Copying " + size_label_text(done, total))] {
                    w->_progress->setValue(steps);
                    w->_size_label->setText(text);
                });
            });
            // Reached only once the import has returned, so a copy that failed is never recorded
            // as the choice. Only the file name is stored, without its folder.
            models::write_model_choice(paths::utf8_path(chosen->filename()), paths::get_app_data_dir());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!chosen) {
            // A download stopped for this file can be started again.
            const bool download_stopped = context->chose_file.exchange(false);
            context->ui->post([w = context->window, download_stopped, text = QString::fromStdString("\u2717 " + failure)] {
                w->_status_label->setText(text);
                w->_size_label->setText(QString());
                w->_choose_btn->setEnabled(true);
                // An earlier failed download may already show its retry button, and a second one
                // would be redundant. isHidden() tests whether the holder itself was hidden.
                const bool retry_shown = std::any_of(w->_retry_buttons.begin(), w->_retry_buttons.end(),
                                                     [](QPushButton* b) { return !b->parentWidget()->isHidden(); });
                if (download_stopped && !retry_shown) w->_add_retry_btn();
            });
            return;
        }
        context->success = true;
        context->ui->post([w = context->window] {
            // Takes away every retry button, so no new download can be started during the closing
            // delay.
            for (QPushButton* retry : w->_retry_buttons) retry->parentWidget()->hide();
            w->_status_label->setText(QStringLiteral("\u2713 Model ready! Launching\u2026"));
            QTimer::singleShot(kCloseDelayMs, w, [w] { w->close(); });
        });
    }).detach();
}

// Blocks the caller in a local event loop until the window is destroyed. The result is false when
// the user closes the window before a model is ready.
bool _show_download_window() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) theme::apply(*app);
    auto* window = new FirstLaunchWindow;
    // Taken before the loop runs, because the window deletes itself and must not be touched
    // afterwards, while the context stays valid for reading the result.
    const std::shared_ptr<FirstLaunchWindow::DownloadContext> context = window->context();
    QEventLoop loop;
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    window->show();
    window->start_download();
    loop.exec();
    return context->success.load();
}

}  // namespace brightwick::gui
