// The desktop program's entry, without a window: where a packaged build sends its output, and the
// redirection of both standard streams there.
#include "brightwick/gui/main_window/entry.h"
#include "testing/testing.h"

#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace brightwick;
using namespace brightwick::gui;

class EntryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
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

QTEST_GUILESS_MAIN(EntryTest)
#include "entry_test.moc"
