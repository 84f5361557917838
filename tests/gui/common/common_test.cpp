// The client's shared pieces, without a main window: font choice, text values bound to widgets,
// the hand-over from workers to the UI thread, the theme's named colours, and failures inside
// event handlers.
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/main_window/application.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace brightwick;
using namespace brightwick::gui;

class CommonTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void font_fallback_takes_the_first_installed_candidate() {
        const QStringList installed = {"DejaVu Sans", "open sans", "Inconsolata"};
        QCOMPARE(theme::first_installed({"Segoe UI", "Open Sans", "DejaVu Sans"}, installed), QString("Open Sans"));
        QCOMPARE(theme::first_installed({"Consolas", "Inconsolata"}, installed), QString("Inconsolata"));
        QCOMPARE(theme::first_installed({"Consolas"}, installed), QString());
        // Whatever is installed here, every family resolves to something the font database has.
        for (auto family : {theme::Family::Default, theme::Family::SegoeUI, theme::Family::Consolas}) {
            const QString name = theme::family_name(family);
            QVERIFY2(QFontDatabase::families().contains(name), qPrintable(name));
        }
        QVERIFY(QFontInfo(theme::font(theme::Family::Consolas, 12)).fixedPitch());
        QCOMPARE(theme::font(theme::Family::Default, 11).pixelSize(), 11);
    }

    // A label follows its value; an entry follows it and feeds what the user types back.
    void text_var_binds_labels_and_entries() {
        TextVar var(QStringLiteral("0.7"));
        QLabel label;
        QLineEdit entry;
        var.bind(&label);
        var.bind(&entry);
        QCOMPARE(label.text(), QString("0.7"));
        QCOMPARE(entry.text(), QString("0.7"));
        QSignalSpy spy(&var, &TextVar::changed);

        var.set(QStringLiteral("1.2"));
        QCOMPARE(label.text(), QString("1.2"));
        QCOMPARE(entry.text(), QString("1.2"));

        entry.clear();
        QTest::keyClicks(&entry, "0.35");
        QCOMPARE(var.get(), QString("0.35"));
        QCOMPARE(label.text(), QString("0.35"));
        var.set(QStringLiteral("0.35"));  // unchanged: no signal
        QCOMPARE(spy.count(), 1 + 1 + 4);  // the set, the clear, one per typed character
    }

    // Posts reach the UI thread while the target lives; after it is gone, neither calls already
    // queued nor later posts run.
    void dispatcher_drops_work_for_a_destroyed_target() {
        auto target = std::make_unique<QObject>();
        auto dispatcher = UiDispatcher::create(target.get());
        std::atomic<int> ran{0};
        auto post_from_worker = [&] {
            std::thread([dispatcher, &ran] { dispatcher->post([&ran] { ++ran; }); }).join();
        };

        post_from_worker();
        QTRY_COMPARE(ran.load(), 1);

        // Work the UI thread schedules for later runs then, unless the target has gone by then.
        bool later = false;
        dispatcher->post_after(std::chrono::milliseconds(20), [&later] { later = true; });
        QTRY_VERIFY(later);
        bool never = false;
        dispatcher->post_after(std::chrono::milliseconds(150), [&never] { never = true; });

        post_from_worker();  // queued, not yet run
        dispatcher->detach();
        target.reset();
        post_from_worker();  // after the target is gone
        QTest::qWait(300);
        QCOMPARE(ran.load(), 1);
        QVERIFY(!never);
    }

    // Style sheets name the theme's colours; a name the theme lacks fails at once.
    void sheets_take_named_colours() {
        QCOMPARE(theme::sheet(QStringLiteral("QLabel#x { color: @brand; background: @chatBackground; }")),
                 QString("QLabel#x { color: #89b4fa; background: #13131f; }"));
        QCOMPARE(theme::sheet(QStringLiteral("QPushButton { border-radius: @radiuspx; min-height: @buttonpx; }")),
                 QString("QPushButton { border-radius: 6px; min-height: 28px; }"));
        QVERIFY_THROWS_EXCEPTION(std::logic_error, theme::sheet(QStringLiteral("QLabel { color: @brnad; }")));
        // The application sheet is built from the same names: none is left unreplaced.
        QVERIFY(!theme::style_sheet().contains('@'));
        QVERIFY(theme::style_sheet().contains(theme::kAccent));
    }

    // A throwing timer callback is written to standard error and the loop goes on.
    void failure_in_event_handler_does_not_end_the_loop() {
        std::ostringstream captured;
        std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
        bool later_ran = false;
        QTimer::singleShot(0, [] { throw std::runtime_error("handler broke"); });
        QTimer::singleShot(30, [&later_ran] { later_ran = true; });
        const bool ok = QTest::qWaitFor([&] { return later_ran; }, 2000);
        std::cerr.rdbuf(old);
        QVERIFY(ok);
        QVERIFY2(captured.str().find("handler broke") != std::string::npos, captured.str().c_str());
    }

};

int main(int argc, char** argv) {
    Application app(argc, argv);
    CommonTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "common_test.moc"
