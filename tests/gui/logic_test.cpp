// The client's plain logic and plumbing, without a main window: size texts, number texts, font
// choice, the hand-over from workers to the UI thread, failures inside event handlers, and the
// packaged build's output redirection.
#include "brightwick/gui/app.h"
#include "brightwick/gui/application.h"
#include "brightwick/gui/entry.h"
#include "brightwick/gui/first_launch.h"
#include "brightwick/gui/theme.h"
#include "brightwick/gui/ui_dispatch.h"
#include "testing/testing.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

using namespace brightwick;
using namespace brightwick::gui;

class LogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fmt_table_data() {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << quint64(0) << "0.0 MB";
        QTest::newRow("just under a twentieth of a MB rounds down") << quint64(52428) << "0.0 MB";
        QTest::newRow("just over a twentieth of a MB rounds up") << quint64(52429) << "0.1 MB";
        QTest::newRow("5 MB") << quint64(5242880) << "5.0 MB";
        QTest::newRow("12 MB") << quint64(12582912) << "12.0 MB";
        QTest::newRow("one byte under a GB stays in MB") << quint64(1073741823) << "1024.0 MB";
        QTest::newRow("exactly a GB") << quint64(1073741824) << "1.0 GB";
        QTest::newRow("1.5 GB") << quint64(1610612736) << "1.5 GB";
        QTest::newRow("just under 2.05 GB") << quint64(2201170739) << "2.0 GB";
        QTest::newRow("just over 2.05 GB") << quint64(2201170740) << "2.1 GB";
        QTest::newRow("terabytes stay in GB") << quint64(1099511627776) << "1024.0 GB";
        QTest::newRow("largest count") << quint64(18446744073709551615ULL) << "17179869184.0 GB";
    }
    void fmt_table() {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(_fmt(bytes)), text);
    }

    // The percentage rounds an exact half to the even neighbour; the bar takes the same fraction.
    void size_label_table_data() {
        QTest::addColumn<quint64>("downloaded");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("no total") << quint64(12582912) << quint64(0) << "Downloaded: 12.0 MB";
        QTest::newRow("nothing yet, no total") << quint64(0) << quint64(0) << "Downloaded: 0.0 MB";
        QTest::newRow("half") << quint64(5242880) << quint64(10485760) << "5.0 MB / 10.0 MB  (50%)";
        QTest::newRow("12.5 goes down to even") << quint64(1) << quint64(8) << "0.0 MB / 0.0 MB  (12%)";
        QTest::newRow("37.5 goes up to even") << quint64(3) << quint64(8) << "0.0 MB / 0.0 MB  (38%)";
        QTest::newRow("62.5 goes down to even") << quint64(5) << quint64(8) << "0.0 MB / 0.0 MB  (62%)";
        QTest::newRow("0.5 goes to 0") << quint64(1) << quint64(200) << "0.0 MB / 0.0 MB  (0%)";
        QTest::newRow("1.5 goes to 2") << quint64(3) << quint64(200) << "0.0 MB / 0.0 MB  (2%)";
        QTest::newRow("two thirds") << quint64(1073741824) << quint64(1610612736) << "1.0 GB / 1.5 GB  (67%)";
        QTest::newRow("complete") << quint64(3670016) << quint64(3670016) << "3.5 MB / 3.5 MB  (100%)";
    }
    void size_label_table() {
        QFETCH(quint64, downloaded);
        QFETCH(quint64, total);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(size_label_text(downloaded, total)), text);
    }

    void round_half_even_ratio_has_no_overflow_for_large_counts() {
        // 2^63 bytes of 2^64 - 1: the remainder times 100 does not fit in 64 bits.
        QCOMPARE(round_half_even_ratio(1ULL << 63, 18446744073709551615ULL, 100), 50ULL);
        QCOMPARE(round_half_even_ratio(18446744073709551615ULL, 18446744073709551615ULL, 10000), 10000ULL);
    }

    void temperature_text_is_the_shortest_that_reads_back_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << 0.7 << "0.7";
        QTest::newRow("whole number") << 1.0 << "1";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("needs all digits") << (0.1 + 0.2) << "0.30000000000000004";
        QTest::newRow("small") << 0.05 << "0.05";
    }
    void temperature_text_is_the_shortest_that_reads_back() {
        QFETCH(double, value);
        QFETCH(QString, text);
        const std::string got = shortest_decimal(value);
        QCOMPARE(QString::fromStdString(got), text);
        QCOMPARE(std::strtod(got.c_str(), nullptr), value);
    }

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

        post_from_worker();  // queued, not yet run
        dispatcher->detach();
        target.reset();
        post_from_worker();  // after the target is gone
        QTest::qWait(100);
        QCOMPARE(ran.load(), 1);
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

    void packaged_output_path_data() {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("path");
        QTest::newRow("unset: under the working directory") << false << "" << "Quillon/logs/quillon.log";
        QTest::newRow("set") << true << "/home/u/AppData/Local" << "/home/u/AppData/Local/Quillon/logs/quillon.log";
    }
    void packaged_output_path() {
        QFETCH(bool, set);
        QFETCH(QString, value);
        QFETCH(QString, path);
        const auto got = gui::packaged_output_path(set ? std::optional(value.toStdString()) : std::nullopt);
        QCOMPARE(QString::fromStdString(got.generic_string()), path);
    }

    // In a child process: the file is emptied, both streams land in it in order, and each line is
    // there as soon as it ends (the child leaves with _exit, which flushes nothing).
    void redirection_sends_both_streams_to_the_emptied_file() {
        quillon::testing::TempDir dir;
        const auto file = dir / "Quillon" / "logs" / "quillon.log";
        std::filesystem::create_directories(file.parent_path());
        quillon::testing::write_file(file, "old content\n");
        std::fflush(nullptr);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            if (!redirect_standard_streams(file)) ::_exit(2);
            std::printf("first from stdout\n");
            std::fprintf(stderr, "then stderr\n");
            std::printf("last from stdout\n");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(QString::fromStdString(quillon::testing::read_file(file)),
                 QString("first from stdout\nthen stderr\nlast from stdout\n"));
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    LogicTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "logic_test.moc"
