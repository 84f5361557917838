// The Settings tab, offscreen against the real embedded service: the settings rows and flags, the
// instructions box, the restart hint and unloading.
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/gui/settings/model_row.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/rag/index.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/common/theme.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include <httplib.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <mutex>
#include <thread>

using namespace brightwick;
using namespace brightwick::gui;
using quillon::testing::named;
using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_question;
using quillon::testing::color_of;
using quillon::testing::save_screenshot;

namespace {

bool wait_running(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return w.service().status_text().endsWith("Running"); }, 60000);
}

// The label and entry texts of the settings rows, top to bottom.
QStringList field_rows(QWidget* tab) {
    QStringList out;
    const auto labels = named<QWidget>(tab, "settingsContent")->findChildren<QLabel*>("fieldLabel", Qt::FindDirectChildrenOnly);
    const auto entries = tab->findChildren<QLineEdit*>("fieldEntry");
    for (qsizetype i = 0; i < entries.size(); ++i) out << labels[i]->text() + " " + entries[i]->text();
    return out;
}

// Answers the next message box with OK, remembering its title and text.
void expect_box(QString* title, QString* text) { answer_question(QMessageBox::Ok, title, text); }

// The embedded service answers (with any status: with a key configured it refuses the window).
bool wait_answering(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return gui::http::get(w.service().base_url(), "/api/health", std::chrono::milliseconds(500)).answered(); },
                           60000);
}

// Answers GET /api/status with whatever body the test sets.
class StatusStandIn {
public:
    explicit StatusStandIn(std::string body) : body_(std::move(body)) {
        server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(body_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StatusStandIn() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set_body(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string body_;
};

}  // namespace

class SettingsTabTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The application's own look, so the screenshots show what a user sees.
    void initTestCase() { theme::apply(*qApp); }

    void settings_tab() {
        Environment env;
        config::Settings s = Environment::settings();
        BrightwickApp w(s);
        w.show();
        QWidget* tab = named<QTabWidget>(&w, "tabs")->widget(1);
        QCOMPARE(field_rows(tab), QStringList({"Temperature: 0.7", "Max tokens: 2048", "Context length: 512",
                                               "Bind host: 127.0.0.1", "Port: " + QString::number(s.port)}));
        QStringList sections;
        for (auto* l : tab->findChildren<QLabel*>("section")) sections << l->text();
        QCOMPARE(sections, QStringList({"Model & Generation", "Server", "Feature Flags", "Custom Instructions"}));
        const auto on = tab->findChildren<QLabel*>("flagOn");
        QCOMPARE(on.size(), 2);
        QCOMPARE(on[0]->text(), QString("ON \u2713"));
        QCOMPARE(color_of(on[0]), QColor("#a6e3a1"));

        // Entries are bound: an edit is the window's text at once, and the next send reads it.
        auto* temperature = tab->findChildren<QLineEdit*>("fieldEntry")[0];
        temperature->clear();
        QTest::keyClicks(temperature, "1.2");
        QCOMPARE(w.settings_values().temperature().get(), QString("1.2"));

        // The instructions box writes its trimmed text back on every key release.
        QCOMPARE(named<QTextEdit>(&w, "systemText")->toPlainText(), QString("You are an intelligent AI assistant."));
        named<QTextEdit>(&w, "systemText")->clear();
        QTest::keyClicks(named<QTextEdit>(&w, "systemText"), "  Be brief. ");
        QCOMPARE(w.settings_values().custom_instructions().get(), QString("Be brief."));
        named<QTextEdit>(&w, "systemText")->selectAll();
        QTest::keyClick(named<QTextEdit>(&w, "systemText"), Qt::Key_Delete);
        QCOMPARE(w.settings_values().custom_instructions().get(), QString());
        named<QTabWidget>(&w, "tabs")->setCurrentIndex(1);
        save_screenshot(&w, "settings_tab");

        QString title, text;
        expect_box(&title, &text);
        QTest::mouseClick(named<QPushButton>(&w, "restartServer"), Qt::LeftButton);
        QCOMPARE(title, QString("Restart Required"));
        QCOMPARE(text, QString("Close and relaunch Vesper to apply server changes."));

        // The Device row below the model's rows: asked of the service each time the tab is shown.
        QVERIFY(wait_running(w));
        auto* device = tab->findChild<QLabel*>("deviceValue");
        QVERIFY(device);
        QCOMPARE(device->parentWidget()->findChild<QLabel*>("fieldLabel")->text(), QString("Device:"));
        auto show_again = [&] {
            named<QTabWidget>(&w, "tabs")->setCurrentIndex(0);
            named<QTabWidget>(&w, "tabs")->setCurrentIndex(1);
        };
        const QString not_loaded("Not loaded (the next reply loads the model)");
        show_again();
        QVERIFY2(QTest::qWaitFor([&] { return device->text() == not_loaded; }, 10000), qPrintable(device->text()));
        const auto generated = gui::http::post_json(w.service().base_url(), "/api/generate",
                                                    R"({"user_prompt": "Hi", "max_tokens": 2})", std::chrono::seconds(60));
        QCOMPARE(generated.status, 200);
        QCOMPARE(device->text(), not_loaded);  // not asked again while the tab stayed in view
        show_again();
        // This build runs on the CPU alone.
        QVERIFY2(QTest::qWaitFor([&] { return device->text() == "CPU"; }, 10000), qPrintable(device->text()));
        save_screenshot(&w, "settings_device");

        // Unload against the running service, then against none.
        title.clear();
        expect_box(&title, &text);
        QTest::mouseClick(named<QPushButton>(&w, "unloadModel"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(title, QString("Model"));
        QCOMPARE(text, QString("Result: unloaded"));
        QVERIFY2(QTest::qWaitFor([&] { return device->text() == not_loaded; }, 10000), qPrintable(device->text()));

        w.service().set_base_url("http://127.0.0.1:" + std::to_string(quillon::testing::free_port()));
        title.clear();
        expect_box(&title, &text);
        QTest::mouseClick(named<QPushButton>(&w, "unloadModel"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(title, QString("Error"));
        QVERIFY2(text.startsWith("Could not connect"), qPrintable(text));
        QVERIFY(named<QPushButton>(&w, "unloadModel")->isEnabled());
    }

    // The Thinking row shows only while the service says its model thinks; each time the tab is
    // shown it asks again, so the row comes and goes with the model.
    void thinking_row_follows_the_model_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("shown");
        const QString not_loaded("Not loaded (the next reply loads the model)");
        QTest::newRow("thinking model")
            << R"({"model_loaded": true, "device": "CPU", "thinking": true})" << "CPU" << true;
        QTest::newRow("model that does not think")
            << R"({"model_loaded": true, "device": "CPU", "thinking": false})" << "CPU" << false;
        QTest::newRow("no model loaded") << R"({"model_loaded": false, "device": null, "thinking": null})" << not_loaded
                                         << false;
        QTest::newRow("service from before the member")
            << R"({"model_loaded": true, "device": "CPU"})" << "CPU" << false;
    }
    void thinking_row_follows_the_model() {
        QFETCH(QString, status);
        QFETCH(QString, device);
        QFETCH(bool, shown);
        Environment env;
        StatusStandIn service(status.toStdString());
        BrightwickApp w(Environment::settings());
        w.service().set_base_url(service.url());
        w.show();
        auto* tabs = named<QTabWidget>(&w, "tabs");
        tabs->setCurrentIndex(1);
        auto* device_value = named<QLabel>(&w, "deviceValue");
        auto* row = named<QWidget>(&w, "thinkingRow");
        QVERIFY(row);
        QVERIFY2(QTest::qWaitFor([&] { return device_value->text() == device; }, 10000),
                 qPrintable(device_value->text()));
        QCOMPARE(row->isVisible(), shown);
        if (shown) save_screenshot(&w, "settings_thinking_row");

        // The other way round once the model changes.
        service.set_body(shown ? R"({"model_loaded": false, "device": null, "thinking": null})"
                               : R"({"model_loaded": true, "device": "GPU 2", "thinking": true})");
        tabs->setCurrentIndex(0);
        tabs->setCurrentIndex(1);
        const QString now = shown ? QString("Not loaded (the next reply loads the model)") : QString("GPU 2");
        QVERIFY2(QTest::qWaitFor([&] { return device_value->text() == now; }, 10000),
                 qPrintable(device_value->text()));
        QCOMPARE(row->isVisible(), !shown);
    }

    // The Thinking choice starts at the setting the service started with and is written to the
    // .env file as THINKING; the note says a new value applies from the next start.
    void thinking_choice_is_written_to_the_env_file() {
        Environment env;
        StatusStandIn service(R"({"model_loaded": true, "device": "CPU", "thinking": true})");
        config::Settings s = Environment::settings();
        s.thinking = "off";
        BrightwickApp w(s);
        w.service().set_base_url(service.url());
        w.show();
        named<QTabWidget>(&w, "tabs")->setCurrentIndex(1);
        auto* choice = named<QComboBox>(&w, "thinkingChoice");
        auto* note = named<QLabel>(&w, "thinkingNote");
        QVERIFY(QTest::qWaitFor([&] { return named<QWidget>(&w, "thinkingRow")->isVisible(); }, 10000));
        QStringList items;
        for (int i = 0; i < choice->count(); ++i) items << choice->itemText(i);
        QCOMPARE(items, QStringList({"Automatic", "On", "Off"}));
        QCOMPARE(choice->currentText(), QString("Off"));
        QCOMPARE(note->text(), QString());

        const auto env_file = paths::get_resource_root() / ".env";
        quillon::testing::write_file(env_file, "# mine\nPORT=9100\nTHINKING=off\n");
        struct Step {
            int index;
            const char* file;
            const char* note;
        };
        const char* const relaunch = "Saved. Close and relaunch Vesper to apply it.";
        for (const Step& step : {Step{1, "# mine\nPORT=9100\nTHINKING=on\n", relaunch},
                                 Step{0, "# mine\nPORT=9100\nTHINKING=auto\n", relaunch},
                                 Step{2, "# mine\nPORT=9100\nTHINKING=off\n", "Saved."}}) {
            choice->setCurrentIndex(step.index);
            Q_EMIT choice->activated(step.index);
            QCOMPARE(QString::fromStdString(quillon::testing::read_file(env_file)), QString(step.file));
            QCOMPARE(note->text(), QString(step.note));
        }
        QCOMPARE(config::build_settings(config::read_env_file(env_file), {}).thinking, std::string("off"));
    }

    void flags_off_and_key_configured() {
        Environment env;
        config::Settings s = Environment::settings();
        s.rag_enabled = false;
        s.openai_compat_enabled = false;
        s.brightwick_api_key = "k3y";
        BrightwickApp w(s);
        w.show();
        QCOMPARE(named<QTabWidget>(&w, "tabs")->count(), 2);
        const auto off = named<QTabWidget>(&w, "tabs")->widget(1)->findChildren<QLabel*>("flagOff");
        QCOMPARE(off.size(), 2);
        QCOMPARE(off[1]->text(), QString("OFF \u2717"));
        QCOMPARE(color_of(off[1]), QColor("#f38ba8"));

        // The window never sends the key, so the service refuses and the result has no status.
        QVERIFY(wait_answering(w));
        QString title, text;
        expect_box(&title, &text);
        QTest::mouseClick(named<QPushButton>(&w, "unloadModel"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(text, QString("Result: None"));
    }

    // The Model row: two tiny models of one shape with other weights. Choosing the second switches
    // the service without a restart (its greedy reply changes), and the choice outlives the window;
    // a file that is no model is refused and nothing is copied.
    void model_row_switches_and_remembers() {
        Environment env;
        std::filesystem::copy_file(quillon::testing::tiny_model_b_path(), env.data_dir() / "models" / "tiny-b.gguf");
        const std::string greedy = R"({"user_prompt": "Describe the sea.", "temperature": 0, "max_tokens": 12})";
        auto reply = [&](BrightwickApp& w) {
            const auto r = gui::http::post_json(w.service().base_url(), "/api/generate", greedy, std::chrono::seconds(60));
            return r.status == 200 ? r.body : "<failed " + std::to_string(r.status) + ">";
        };
        auto details_name = [](BrightwickApp& w) {
            return named<QLabel>(&w, "modelDetails")->text().section(QStringLiteral(" \u2014 "), 0, 0);
        };
        std::string first_reply;
        {
            BrightwickApp w(Environment::settings());
            w.show();
            named<QTabWidget>(&w, "tabs")->setCurrentIndex(1);
            ModelRow& row = w.settings_tab().model_row();
            QLabel* details = named<QLabel>(&w, "modelDetails");
            QComboBox* combo = named<QComboBox>(&w, "modelChoice");
            QVERIFY(wait_running(w));
            QVERIFY2(QTest::qWaitFor([&] { return details_name(w) == "llm.gguf"; }, 20000),
                     qPrintable(details->text()));
            QVERIFY2(details->text().contains(" \u00b7 llama \u00b7 "), qPrintable(details->text()));
            QVERIFY(details->text().endsWith(" \u00b7 context 2048"));
            QStringList items;
            for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
            QCOMPARE(items, QStringList({"llm.gguf", "tiny-b.gguf"}));
            QCOMPARE(combo->currentText(), QString("llm.gguf"));
            first_reply = reply(w);

            // A text file named like a model: refused with the reason, nothing copied.
            const auto notes = env.data_dir().parent_path() / "notes.gguf";
            quillon::testing::write_file(notes, "not a model\n");
            QString title, text;
            answer_question(QMessageBox::Ok, &title, &text);
            row.add_model_file(notes);
            QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
            QVERIFY2(text.contains("not a GGUF model file"), qPrintable(text));
            QVERIFY(!std::filesystem::exists(env.data_dir() / "models" / "notes.gguf"));

            // The user picks the second model from the drop-down.
            combo->setCurrentIndex(1);
            Q_EMIT combo->activated(1);
            QVERIFY(QTest::qWaitFor([&] { return details_name(w) == "tiny-b.gguf"; }, 20000));
            QCOMPARE(models::read_model_choice(brightwick::paths::get_app_data_dir()), std::optional<std::string>("tiny-b.gguf"));
            QVERIFY(reply(w) != first_reply);
            save_screenshot(&w, "settings_model_row");
            w.close();
        }
        // The next start runs the chosen model.
        BrightwickApp w(Environment::settings());
        w.show();
        QVERIFY(wait_running(w));
        QVERIFY(QTest::qWaitFor([&] { return details_name(w) == "tiny-b.gguf"; }, 20000));
        QCOMPARE(named<QComboBox>(&w, "modelChoice")->currentText(), QString("tiny-b.gguf"));
        QVERIFY(reply(w) != first_reply);
    }

    // A window smaller than the tab's rows scrolls them: every row keeps its height, none lies over
    // another, and the last ones (the buttons, the instructions box) are reached by scrolling.
    void settings_tab_scrolls_when_small() {
        Environment env;
        BrightwickApp w(Environment::settings());
        for (const QSize size : {QSize(960, 640), QSize(700, 500)}) {
            w.resize(size);
            w.show();
            named<QTabWidget>(&w, "tabs")->setCurrentIndex(1);
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QCoreApplication::processEvents();
            auto* scroll = named<QScrollArea>(&w, "settingsScroll");
            QVERIFY(scroll);
            QVERIFY2(scroll->verticalScrollBar()->maximum() > 0, qPrintable(QString::number(w.height())));
            QWidget* content = named<QWidget>(&w, "settingsContent");
            QVERIFY(content->height() > scroll->viewport()->height());

            // The rows from the top down, each below the one before and whole.
            QList<QWidget*> rows;
            for (auto* entry : content->findChildren<QLineEdit*>("fieldEntry")) rows << entry;
            rows << named<QPushButton>(&w, "unloadModel") << named<QTextEdit>(&w, "systemText");
            for (qsizetype i = 0; i < rows.size(); ++i) {
                const QRect r(rows[i]->mapTo(content, QPoint(0, 0)), rows[i]->size());
                QVERIFY2(r.bottom() < content->height(), qPrintable(rows[i]->objectName()));
                if (i > 0) {
                    const QRect above(rows[i - 1]->mapTo(content, QPoint(0, 0)), rows[i - 1]->size());
                    QVERIFY2(r.top() > above.bottom(), qPrintable(rows[i]->objectName() + " overlaps the row above"));
                }
            }
            QCOMPARE(named<QTextEdit>(&w, "systemText")->height(), 80);

            if (size == QSize(960, 640)) save_screenshot(&w, "settings_tab_960x640");
            // Scrolled to the end, the instructions box is whole in view (the model's details line
            // may still grow as its answer arrives, so the end is sought again until it is).
            auto* box = named<QTextEdit>(&w, "systemText");
            QRect shown;
            const bool in_view = QTest::qWaitFor([&] {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                QCoreApplication::processEvents();
                shown = QRect(box->mapTo(scroll->viewport(), QPoint(0, 0)), box->size());
                return shown.top() >= 0 && shown.bottom() < scroll->viewport()->height();
            }, 5000);
            QVERIFY2(in_view, qPrintable(QString("%1x%2: the box at %3..%4 of %5").arg(size.width()).arg(size.height())
                                             .arg(shown.top()).arg(shown.bottom()).arg(scroll->viewport()->height())));
            QVERIFY(named<QPushButton>(&w, "unloadModel")->isVisible());
            if (size == QSize(960, 640)) save_screenshot(&w, "settings_tab_960x640_scrolled");
            scroll->verticalScrollBar()->setValue(0);
        }
    }

    // The Model row follows the service when another program switches its model (POST
    // /api/model/select): the next time the tab comes into view it shows the file now in use.
    void model_row_follows_a_switch_by_the_api() {
        Environment env;
        std::filesystem::copy_file(quillon::testing::tiny_model_b_path(), env.data_dir() / "models" / "tiny-b.gguf");
        BrightwickApp w(Environment::settings());
        w.show();
        auto* tabs = named<QTabWidget>(&w, "tabs");
        tabs->setCurrentIndex(1);
        QComboBox* combo = named<QComboBox>(&w, "modelChoice");
        QLabel* details = named<QLabel>(&w, "modelDetails");
        QVERIFY(wait_running(w));
        QVERIFY2(QTest::qWaitFor([&] { return details->text().startsWith("llm.gguf \u2014 "); }, 20000),
                 qPrintable(details->text()));

        const auto r = gui::http::post_json(w.service().base_url(), "/api/model/select", R"({"model": "tiny-b"})",
                                            std::chrono::seconds(60));
        QCOMPARE(r.status, 200);
        tabs->setCurrentIndex(0);
        tabs->setCurrentIndex(1);
        QVERIFY2(QTest::qWaitFor([&] { return details->text().startsWith("tiny-b.gguf \u2014 "); }, 20000),
                 qPrintable(details->text()));
        QCOMPARE(combo->currentText(), QString("tiny-b.gguf"));
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        QCOMPARE(items, QStringList({"llm.gguf", "tiny-b.gguf"}));
    }
};

QTEST_MAIN(SettingsTabTest)
#include "settings_tab_test.moc"
