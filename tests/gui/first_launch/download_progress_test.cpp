// What the first-launch window shows of a download, without a window: the size texts, the
// percentage and the bar's position.
#include "brightwick/gui/first_launch/download_progress.h"

#include <QTest>

using namespace brightwick::gui;

class DownloadProgressTest : public QObject {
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

    // The bar takes the same fraction as the percentage, out of its own steps; without a total it
    // stays where it is, and more than announced fills it, no more.
    void progress_steps_follow_the_fraction() {
        QCOMPARE(progress_steps(5242880, 10485760, 10000), std::optional<int>(5000));
        QCOMPARE(progress_steps(1, 3, 10000), std::optional<int>(3333));
        QCOMPARE(progress_steps(3, 3, 10000), std::optional<int>(10000));
        QCOMPARE(progress_steps(9, 3, 10000), std::optional<int>(10000));
        QVERIFY(!progress_steps(12582912, 0, 10000));
    }
};

QTEST_GUILESS_MAIN(DownloadProgressTest)
#include "download_progress_test.moc"
