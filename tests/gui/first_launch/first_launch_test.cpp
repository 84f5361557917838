// The first-launch window and the program entry against a loopback model server: progress with
// and without a total, failure and Retry, success closing the window, and what the entry does
// next (the main window, exit code 1 after a cancel, the fatal-error box).
#include "brightwick/gui/first_launch/first_launch_window.h"
#include "brightwick/gui/main_window/application.h"
#include "brightwick/gui/main_window/entry.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/settings/model_row.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include <QElapsedTimer>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace brightwick;
using namespace brightwick::gui;
using quillon::testing::named;
using quillon::testing::find_top_level;
using quillon::testing::ModelServer;
using quillon::testing::poll_ui;
using quillon::testing::save_screenshot;

namespace {

// Drives the first-launch download window and run_client from inside their own event loops, with
// the model served by a local server and the data directory and installation kept in temporary
// folders. The calls under test block until their window closes, so a test first builds an
// Environment, queues its checks and clicks in a Script and starts it. The script's poller then
// runs within the blocking call, waiting for a state on screen before it acts on it. Once the call
// returns, the test checks that the script reached its end, then the results that outlive the
// window: return value, files and log lines.
constexpr std::size_t kBodySize = 3670016;  // 3.5 MB
constexpr std::size_t kPauseAt = 1048576;   // 1.0 MB, a whole number of pieces
// Serves both as the state a script waits for and as the expected text, so it has to match the
// window's status label character for character.
const QString kComplete = QStringLiteral("\u2713 Download complete! Launching\u2026");

// An empty data directory and installation, and a model server the download is pointed at.
class Environment {
public:
    // Both environment variables are built from other members: XDG_DATA_HOME from the path of
    // data_, QUILLON_MODEL_URL from the address of the running server_. Putting the override on
    // the empty install_ keeps a model in a real installation from being found in its place.
    Environment()
        : xdg_("XDG_DATA_HOME", data_.path().string()), server_(kBodySize), url_("QUILLON_MODEL_URL", server_.url()) {
        paths::set_resource_root_override(install_.path());
    }
    ~Environment() {
        // A destructor's body runs before its members are destroyed, so the override is dropped
        // while the install_ folder it names still exists.
        paths::set_resource_root_override(std::nullopt);
    }
    ModelServer& server() { return server_; }
    // The place where a finished download is expected. Nothing creates its folders here, so a test
    // that puts a model there itself has to create them first.
    std::filesystem::path model_file() const { return data_ / "Quillon" / "models" / "llm.gguf"; }
    const quillon::testing::TempDir& data() const { return data_; }

private:
    // The declaration order matters, because members are built from top to bottom: data_ must come
    // before xdg_, and server_ before url_, which read them. Destruction runs the other way, so
    // the variables are released before the folder or server they point to goes away.
    quillon::testing::TempDir data_, install_;
    quillon::testing::ScopedEnv xdg_;
    ModelServer server_;
    quillon::testing::ScopedEnv url_;
};

// Accepts null, so a script can pass a window lookup straight in while the window does not exist
// yet.
bool visible(QWidget* w) { return w != nullptr && w->isVisible(); }

// The window's Retry buttons, oldest first (pressed ones are hidden).
QList<QPushButton*> retry_buttons(FirstLaunchWindow* w) { return w->findChildren<QPushButton*>(QStringLiteral("retry")); }

// Waits inside the running loop (the window's own) for `ready`, then runs `check` once.
struct Script {
    std::vector<std::pair<std::function<bool()>, std::function<void()>>> steps;
    // Index of the first step that has not been started. It moves on just before a step's action
    // runs, not after it, so done() is already true while the last action is still running.
    std::size_t next = 0;
    Script& when(std::function<bool()> ready, std::function<void()> action) {
        steps.emplace_back(std::move(ready), std::move(action));
        return *this;
    }
    bool done() const { return next == steps.size(); }
    // A script that gets stuck closes every window after a minute, so the loop under test ends
    // and the test fails instead of hanging.
    std::unique_ptr<QObject> start() {
        // The returned object has to be kept for as long as the script should run, and the
        // callback holds a pointer to this Script. The tests therefore declare the script first
        // and the poller after it, so the poller is destroyed first. Steps that are ready one
        // after another run in the same poll. Since next is raised before the action is called, an
        // action that runs an event loop of its own does not start itself again.
        clock.start();
        return poll_ui([this] {
            while (next < steps.size() && steps[next].first()) steps[next++].second();
            // Giving up ends the polling with next still short of the end, so done() stays false
            // and the test's check of script.done() reports the stuck script.
            if (!done() && clock.elapsed() > 60000) {
                for (QWidget* w : QApplication::topLevelWidgets()) w->close();
                return true;
            }
            return done();
        });
    }
    QElapsedTimer clock;
};

}  // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test but fills
// the table for the slot of the same name, which then runs once per row and reads its row with
// QFETCH.
class FirstLaunchTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void progress_and_success_data() {
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<QString>("mid_text");
        QTest::addColumn<int>("mid_bar");
        QTest::addColumn<QString>("final_text");
        QTest::addColumn<int>("final_bar");
        // The mid values belong to the pause at kPauseAt: 1048576 / 3670016 = 0.2857, which is 29
        // in whole percent and 2857 of the bar's 10000 steps. Without a total there is no
        // fraction, so the bar stays at 0 even when the download is complete.
        QTest::newRow("with a total") << false << "1.0 MB / 3.5 MB  (29%)" << 2857 << "3.5 MB / 3.5 MB  (100%)" << 10000;
        QTest::newRow("without a total") << true << "Downloaded: 1.0 MB" << 0 << "Downloaded: 3.5 MB" << 0;
    }
    void progress_and_success() {
        QFETCH(bool, chunked);
        QFETCH(QString, mid_text);
        QFETCH(int, mid_bar);
        QFETCH(QString, final_text);
        QFETCH(int, final_bar);
        Environment env;
        env.server().set_mode(chunked ? ModelServer::Mode::Chunked : ModelServer::Mode::Sized);
        // Two pauses, matched by the two release() calls in the script. The one at 0 holds the
        // body back while the starting state is checked, and the one at kPauseAt keeps the mid-way
        // text and bar still long enough to be compared.
        env.server().pause_at({0, kPauseAt});

        FirstLaunchWindow* w = nullptr;
        // These texts are copied out while the window is open, because its labels can no longer be
        // read once _show_download_window has returned.
        QString initial_size_text;
        QString status_at_success;
        Script script;
        script
            .when([&] { return visible(w = find_top_level<FirstLaunchWindow>()); },
                  [&] {
                      // A failing QCOMPARE or QVERIFY returns from this lambda only, not from the
                      // test. The failure is recorded, the rest of the step is skipped, including
                      // its release(), and the script goes on to wait for the next step.
                      initial_size_text = named<QLabel>(w, "sizeLabel")->text();
                      QCOMPARE(w->windowTitle(), QString("Quillon \u2014 First Launch Setup"));
                      QCOMPARE(w->size(), QSize(460, 260));
                      // Equal minimum and maximum sizes mean that the user cannot resize the
                      // window.
                      QCOMPARE(w->minimumSize(), w->maximumSize());
                      QCOMPARE(named<QLabel>(w, "heading")->text(), QString("\u26A1  Quillon"));
                      QCOMPARE(named<QLabel>(w, "subtitle")->text(), QString("Downloading AI model \u2014 one-time setup"));
                      // The bar shares its row with "Choose a model file…".
                      QCOMPARE(named<QProgressBar>(w, "downloadProgress")->size(), QSize(230, 16));
                      QVERIFY(named<QPushButton>(w, "chooseModel")->isEnabled());
                      QCOMPARE(named<QProgressBar>(w, "downloadProgress")->value(), 0);
                      QCOMPARE(named<QLabel>(w, "statusLabel")->text(), QString());
                      save_screenshot(w, "first_launch_starting");
                      env.server().release();
                  })
            .when([&] { return named<QLabel>(w, "sizeLabel")->text() == mid_text; },
                  [&] {
                      QCOMPARE(named<QProgressBar>(w, "downloadProgress")->value(), mid_bar);
                      save_screenshot(w, chunked ? "first_launch_progress_no_total" : "first_launch_progress");
                      env.server().release();
                  })
            .when([&] { return named<QLabel>(w, "statusLabel")->text() == kComplete; },
                  [&] {
                      status_at_success = named<QLabel>(w, "statusLabel")->text();
                      QCOMPARE(named<QLabel>(w, "sizeLabel")->text(), final_text);
                      QCOMPARE(named<QProgressBar>(w, "downloadProgress")->value(), final_bar);
                      save_screenshot(w, chunked ? "first_launch_complete_no_total" : "first_launch_complete");
                  });
        auto poller = script.start();
        QElapsedTimer clock;
        clock.start();
        const bool ok = _show_download_window();
        const qint64 elapsed_after_start = clock.elapsed();

        QVERIFY(script.done());
        QVERIFY(ok);
        QCOMPARE(initial_size_text, QString("Starting download\u2026"));
        QCOMPARE(status_at_success, kComplete);
        QVERIFY(elapsed_after_start >= 1200);  // the window waited before closing
        QCOMPARE(std::filesystem::file_size(env.model_file()), kBodySize);
        QVERIFY(find_top_level<FirstLaunchWindow>() == nullptr);
    }

    // Each failure shows the message and a new Retry button; pressing it hides the button at once
    // and keeps the failure text until the next outcome.
    void failure_and_retry() {
        Environment env;
        env.server().set_mode(ModelServer::Mode::Fail);
        // The message names the address that was asked, so the expected text is put together from
        // the server's own URL.
        const QString failure = QString::fromStdString("\u2717 Download failed: HTTP status 500 for " + env.server().url());

        FirstLaunchWindow* w = nullptr;
        Script script;
        script
            .when([&] { return visible(w = find_top_level<FirstLaunchWindow>()) && retry_buttons(w).size() == 1; },
                  [&] {
                      QCOMPARE(named<QLabel>(w, "statusLabel")->text(), failure);
                      QVERIFY(retry_buttons(w)[0]->isVisible());
                      QCOMPARE(retry_buttons(w)[0]->text(), QString("Retry"));
                      QCOMPARE(retry_buttons(w)[0]->width(), 100);
                      // Below every other element.
                      QVERIFY(retry_buttons(w)[0]->mapTo(w, QPoint(0, 0)).y() >
                              named<QLabel>(w, "statusLabel")->mapTo(w, QPoint(0, named<QLabel>(w, "statusLabel")->height())).y());
                      save_screenshot(w, "first_launch_failed");
                      // The click is handled before mouseClick returns, so the two checks after it
                      // see the window as the press left it, before the second attempt can report
                      // anything.
                      QTest::mouseClick(retry_buttons(w)[0], Qt::LeftButton);
                      QVERIFY(!retry_buttons(w)[0]->isVisible());
                      QCOMPARE(named<QLabel>(w, "statusLabel")->text(), failure);
                  })
            .when([&] { return retry_buttons(w).size() == 2; },
                  [&] {
                      // One request from the window opening and one from the first Retry. The
                      // second failure has the same text as the first, so the step waits for a
                      // second button instead; the search by name also finds the hidden one.
                      QCOMPARE(env.server().requests(), 2);
                      QVERIFY(!retry_buttons(w)[0]->isVisible());
                      QVERIFY(retry_buttons(w)[1]->isVisible());
                      QCOMPARE(named<QLabel>(w, "statusLabel")->text(), failure);
                      save_screenshot(w, "first_launch_failed_again");
                      // The mode has to change before the click, since the click starts the next
                      // request.
                      env.server().set_mode(ModelServer::Mode::Sized);
                      QTest::mouseClick(retry_buttons(w)[1], Qt::LeftButton);
                  })
            .when([&] { return named<QLabel>(w, "statusLabel")->text() == kComplete; }, [&] {
                QCOMPARE(named<QLabel>(w, "sizeLabel")->text(), QString("3.5 MB / 3.5 MB  (100%)"));
                QVERIFY(!retry_buttons(w)[1]->isVisible());
            });
        auto poller = script.start();
        QVERIFY(_show_download_window());
        QVERIFY(script.done());
        QVERIFY(std::filesystem::exists(env.model_file()));
    }

    // The user closes the window while the download is under way: the result is failure, and
    // the worker's later progress and success reach no window.
    void closing_during_the_download_is_a_failure() {
        Environment env;
        // Holding the body at 1.0 MB leaves the bar above 0 with the download unfinished, so the
        // close is sure to come in the middle of it.
        env.server().pause_at({kPauseAt});
        FirstLaunchWindow* w = nullptr;
        Script script;
        script.when([&] { return visible(w = find_top_level<FirstLaunchWindow>()) && named<QProgressBar>(w, "downloadProgress")->value() > 0; },
                    [&] { w->close(); });
        auto poller = script.start();
        QVERIFY(!_show_download_window());
        QVERIFY(script.done());

        env.server().release();
        // The model file appears although the window is gone: closing it ends the wait with a
        // failure but does not stop the worker, which finishes once the server lets the rest
        // through.
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(env.model_file()), 10000);
        QTest::qWait(100);  // the worker's final posts, dropped
        QVERIFY(find_top_level<FirstLaunchWindow>() == nullptr);
    }

    // The entry: with the model in place the main window opens at once; without it, the
    // first-launch window downloads it and the main window follows. Closing the main window ends
    // the program with exit code 0.
    void entry_opens_the_main_window_data() {
        QTest::addColumn<bool>("model_present");
        QTest::newRow("model in the data directory") << true;
        QTest::newRow("model downloaded first") << false;
    }
    void entry_opens_the_main_window() {
        QFETCH(bool, model_present);
        Environment env;
        if (model_present) {
            std::filesystem::create_directories(env.model_file().parent_path());
            std::filesystem::copy_file(quillon::testing::tiny_model_path(), env.model_file());
        }
        quillon::testing::ScopedEnv port("PORT", std::to_string(quillon::testing::free_port()));
        quillon::testing::LogCapture log;
        bool saw_first_launch = false;
        Script script;
        script.when(
            [&] {
                // Recorded on every poll, because the first-launch window is already gone when the
                // main window shows and could not be looked up then.
                saw_first_launch = saw_first_launch || find_top_level<FirstLaunchWindow>() != nullptr;
                return visible(find_top_level<BrightwickApp>());
            },
            [&] {
                QVERIFY(find_top_level<FirstLaunchWindow>() == nullptr);
                auto* main = find_top_level<BrightwickApp>();
                save_screenshot(main, model_present ? "entry_main_window" : "entry_main_window_after_download");
                main->close();
            });
        auto poller = script.start();
        QCOMPARE(run_client(), 0);
        QVERIFY(script.done());
        QCOMPARE(saw_first_launch, !model_present);
        QCOMPARE(log.count("Model not found. Showing download window."), model_present ? 0 : 1);
        QCOMPARE(log.count("Fatal error"), 0);
    }

    // Offline: the download fails, and the user points Quillon at a model file of their own. A
    // file that is no model is refused and nothing is copied; a real one is brought into the
    // models folder, becomes the chosen model and the main window opens with it.
    void entry_with_a_chosen_model_file_while_the_download_fails() {
        Environment env;
        env.server().set_mode(ModelServer::Mode::Fail);
        quillon::testing::ScopedEnv port("PORT", std::to_string(quillon::testing::free_port()));
        // A sibling of the Quillon folder, so a file seen later under models can only have been
        // copied there.
        const std::filesystem::path downloads = env.data().path() / "Downloads";
        std::filesystem::create_directories(downloads);
        quillon::testing::write_file(downloads / "renamed-notes.gguf", "These are my notes.\n");
        std::filesystem::copy_file(quillon::testing::tiny_model_path(), downloads / "my-model.gguf");
        const std::filesystem::path models = env.data().path() / "Quillon" / "models";

        FirstLaunchWindow* w = nullptr;
        Script script;
        script
            .when([&] { return visible(w = find_top_level<FirstLaunchWindow>()) && !retry_buttons(w).empty(); },
                  [&] {
                      QVERIFY(named<QPushButton>(w, "chooseModel")->isEnabled());
                      QCOMPARE(named<QPushButton>(w, "chooseModel")->text(), QString("Choose a model file\u2026"));
                      // Beside the progress bar.
                      QCOMPARE(named<QPushButton>(w, "chooseModel")->mapTo(w, QPoint(0, named<QPushButton>(w, "chooseModel")->height() / 2)).y(),
                               named<QProgressBar>(w, "downloadProgress")->mapTo(w, QPoint(0, named<QProgressBar>(w, "downloadProgress")->height() / 2)).y());
                      save_screenshot(w, "first_launch_choose_button");
                      // Hands the path straight to the window instead of pressing the button.
                      w->choose_model_file(downloads / "renamed-notes.gguf");
                  })
            .when([&] { return named<QPushButton>(w, "chooseModel")->isEnabled() && named<QLabel>(w, "statusLabel")->text().startsWith("\u2717 renamed"); },
                  [&] {
                      QVERIFY2(named<QLabel>(w, "statusLabel")->text().contains("not a GGUF model file"),
                               qPrintable(named<QLabel>(w, "statusLabel")->text()));
                      QVERIFY(!std::filesystem::exists(models / "renamed-notes.gguf"));
                      w->choose_model_file(downloads / "my-model.gguf");
                  })
            .when([&] { return visible(find_top_level<BrightwickApp>()); },
                  [&] {
                      auto* main = find_top_level<BrightwickApp>();
                      // The main window is visible before its model details are filled in, so this
                      // step waits in a nested event loop. The poller may fire in there, but the
                      // script already counts as done and nothing is run twice.
                      QVERIFY(QTest::qWaitFor(
                          [&] {
                              return named<QLabel>(main, "modelDetails")->text().startsWith("my-model.gguf");
                          },
                          30000));
                      main->close();
                  });
        auto poller = script.start();
        QCOMPARE(run_client(), 0);
        QVERIFY(script.done());
        QVERIFY(std::filesystem::exists(models / "my-model.gguf"));
        // The chosen file keeps its own name and is not stored under the default one, and the
        // choice is remembered as a bare file name without a path.
        QVERIFY(!std::filesystem::exists(models / "llm.gguf"));
        QCOMPARE(models::read_model_choice(brightwick::paths::get_app_data_dir()), std::optional<std::string>("my-model.gguf"));
    }

    // Closing the window after a failed download counts as a cancel: run_client returns 1 and logs
    // a single error line, without the "Fatal error" line that other start-up failures produce.
    void entry_ends_with_1_when_the_download_is_cancelled() {
        Environment env;
        env.server().set_mode(ModelServer::Mode::Fail);
        quillon::testing::LogCapture log;
        bool saw_main = false;
        Script script;
        script.when(
            [&] {
                saw_main = saw_main || find_top_level<BrightwickApp>() != nullptr;
                auto* w = find_top_level<FirstLaunchWindow>();
                return w != nullptr && !retry_buttons(w).empty();
            },
            [&] { find_top_level<FirstLaunchWindow>()->close(); });
        auto poller = script.start();
        QCOMPARE(run_client(), 1);
        QVERIFY(script.done());
        QVERIFY(!saw_main);
        QCOMPARE(log.count("[ERROR] quillon: Model download failed or was cancelled."), 1);
        QCOMPARE(log.count("Fatal error"), 0);
    }

    // A start-up failure other than a missing model: log line, the fatal-error box, exit code 1.
    void entry_shows_the_fatal_error_box() {
        Environment env;
        // The data directory cannot be created: its parent is a file.
        const auto blocker = env.data() / "not-a-directory";
        quillon::testing::write_file(blocker, "x");
        // Replaces the value set by Environment for this test. Being declared later, it is undone
        // first, which gives Environment back its own value before that one is undone too.
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", blocker.string());
        quillon::testing::LogCapture log;
        QString title, text;
        Script script;
        // The box runs its own modal loop inside run_client, and the poller keeps firing there.
        // Title and text are copied before accept(), which ends that loop.
        script.when([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
                    [&] {
                        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                        title = box->windowTitle();
                        text = box->text();
                        save_screenshot(box, "fatal_error_box");
                        box->accept();
                    });
        auto poller = script.start();
        QCOMPARE(run_client(), 1);
        QVERIFY(script.done());
        QCOMPARE(title, QString("Quillon \u2014 Fatal Error"));
        QVERIFY(text.contains("not-a-directory"));
        // The expected log line is built from the box's text, so the user and the log must be
        // given the same message.
        QCOMPARE(log.count("[ERROR] quillon: Fatal error: " + text.toStdString()), 1);
        QVERIFY(find_top_level<BrightwickApp>() == nullptr);
    }
};

int main(int argc, char** argv) {
    // Widgets need an application object, so it is created before the test object and outlives the
    // whole run.
    Application app(argc, argv);
    FirstLaunchTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "first_launch_test.moc"
