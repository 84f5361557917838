// The chat view's rendering rules, without a window: the display clean-up, the code-fence split and
// the height estimates.
#include "brightwick/gui/chat/chat_render.h"

#include <QTest>

#include <limits>

using namespace brightwick;
using namespace brightwick::gui;

namespace {

// Decodes UTF-8, so results are compared as characters and not as bytes.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Parts written compactly for comparison: "T:text" or "C(lang):code".
QStringList describe(const std::vector<MessagePart>& parts) {
    QStringList out;
    for (const auto& p : parts) out << (p.is_code ? "C(" + q(p.language) + "):" + q(p.text) : "T:" + q(p.text));
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first for its rows. The names and types in QFETCH must match the columns declared there.
class ChatRenderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clean_content_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("display math on its own line") << "x \\[ y \\] z" << "x \ny\n z";
        // The line breaks inside the delimiters are trimmed with the blanks; the two in the result
        // are the ones put around display math.
        QTest::newRow("display math spans lines, whitespace inside dropped") << "\\[\n  a+b \n\t\\]" << "\na+b\n";
        QTest::newRow("display math takes the shortest run") << "\\[a\\] and \\[b\\]" << "\na\n and \nb\n";
        QTest::newRow("display math without a closer stays") << "keep \\[ a" << "keep \\[ a";
        QTest::newRow("inline math unwrapped") << "area \\( \\pi r^2 \\) here" << "area \\pi r^2 here";
        QTest::newRow("inline math spans lines") << "\\(a\n\\)" << "a";
        QTest::newRow("display before inline") << "\\[ \\( x \\) \\]" << "\nx\n";
        // The box takes "a{b", up to the first closing brace, and "c}" is left behind as text.
        QTest::newRow("boxed ends at the first brace") << "\\boxed{a{b}c}" << "\u3010a{b\u3011c}";
        QTest::newRow("boxed never crosses a line") << "\\boxed{a\nb}" << "\\boxed{a\nb}";
        QTest::newRow("a failed boxed lets a later one match") << "\\boxed{a\n\\boxed{b}" << "\\boxed{a\n\u3010b\u3011";
        QTest::newRow("text command unwrapped") << "\\text{km} per \\text{h}" << "km per h";
        QTest::newRow("boxed before text") << "\\boxed{\\text{a}}" << "\u3010a\u3011";
        QTest::newRow("symbols, inside words too")
            << "2 \\times 3 \\approx 6 \\div 1 \\leq \\geq \\leqslant" << "2 \u00D7 3 \u2248 6 \u00F7 1 \u2264 \u2265 \u2264slant";
        QTest::newRow("code blocks are cleaned too") << "```\na \\times b\n```" << "```\na \u00D7 b\n```";
        QTest::newRow("all steps in order") << "\\(\\text{5} \\times 2\\)" << "5 \u00D7 2";
        QTest::newRow("plain text unchanged") << "nothing to do: a\\b {c}" << "nothing to do: a\\b {c}";
    }
    void clean_content() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The gui:: prefix is needed: inside the class the plain name would find this slot and not
        // the function under test. The same holds for the other tests below.
        QCOMPARE(q(gui::clean_content(input.toStdString())), expected);
    }

    // Text parts are trimmed and dropped when blank, while code keeps its final line break and
    // yields a part even when empty.
    void split_message_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("no fence: one trimmed segment") << "  hello\nworld \n" << QStringList{"T:hello\nworld"};
        QTest::newRow("blank message: nothing") << " \n\t " << QStringList{};
        QTest::newRow("text, block, text")
            << "intro\n```py\nprint(1)\n```\noutro" << QStringList{"T:intro", "C(py):print(1)\n", "T:outro"};
        QTest::newRow("no language word: code") << "```\nx\n```" << QStringList{"C(code):x\n"};
        QTest::newRow("blank between and around blocks")
            << " \n```a\n1\n```\n   \n```b_2\n2\n```\n" << QStringList{"C(a):1\n", "C(b_2):2\n"};
        QTest::newRow("language followed by a sign opens nothing") << "```c++\nx\n```" << QStringList{"T:```c++\nx\n```"};
        QTest::newRow("language followed by a blank opens nothing") << "```py x\n```" << QStringList{"T:```py x\n```"};
        // The first fence opens nothing because of the plus signs, so the second one, meant as its
        // closer, becomes an opener and the third closes it.
        QTest::newRow("search goes on at the next backquotes")
            << "```c++\nx\n```\ny\n```" << QStringList{"T:```c++\nx", "C(code):y\n"};
        // At the first backquote, three are followed by a fourth and not by a line break. One
        // position later the fence matches, and the skipped backquote remains as text.
        QTest::newRow("four backquotes: the block opens one later") << "````\nx\n```" << QStringList{"T:`", "C(code):x\n"};
        QTest::newRow("opening fence without a closer") << "see\n```py\nx = 1\n" << QStringList{"T:see\n```py\nx = 1"};
        QTest::newRow("empty code") << "```\n```" << QStringList{"C(code):"};
        QTest::newRow("non-ASCII language word") << "```größe\nz\n```" << QStringList{"C(größe):z\n"};
    }
    void split_message() {
        QFETCH(QString, input);
        QFETCH(QStringList, parts);
        QCOMPARE(describe(gui::split_message(input.toStdString())), parts);
    }

    // The values fit 18 for each line break plus 18, with a minimum of 54: five breaks give 6 * 18
    // = 108, three give 72, and one gives 36, raised to 54.
    void code_box_height() {
        QCOMPARE(gui::code_box_height(""), 54);
        QCOMPARE(gui::code_box_height("one line\n"), 54);
        QCOMPARE(gui::code_box_height("1\n2\n3\n4\n5\n"), 108);
        QCOMPARE(gui::code_box_height("1\n2\n3"), 54);
        QCOMPARE(gui::code_box_height("1\n2\n3\n"), 72);
    }

    // The values fit 20 per line plus 16, held between 40 and 800. A line of n characters counts
    // as n / perLine + 1, rounded down, so 100 characters at 40 per line make 3 lines and 3 * 20 +
    // 16 = 76.
    void calc_height_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("one short line raised to 40") << "hi" << 0 << 40;
        QTest::newRow("two short lines") << "a\nb" << 0 << 56;
        QTest::newRow("blank lines count one each") << "a\n  \n\nb" << 0 << 96;
        QTest::newRow("40 lines capped at 800") << QString("x\n").repeated(40) << 900 << 800;
        QTest::newRow("narrow view: 40 characters per line") << QString(100, 'a') << 0 << 76;
        // Width 100 would leave (100-80)/7 = 2 characters per line, so the minimum of 40 applies.
        // Then 40 / 40 + 1 = 2 lines, which gives 56.
        QTest::newRow("exactly 40 characters wraps once more") << QString(40, 'a') << 100 << 56;
        QTest::newRow("wide view: (780-80)/7 = 100 per line") << QString(100, 'a') << 780 << 56;
        QTest::newRow("wide view, 99 characters") << QString(99, 'a') << 780 << 40;
        QTest::newRow("width rounds down: 786 gives 100") << QString(101, 'a') << 786 << 56;
        // Each of these characters is two bytes in UTF-8. Counting bytes would give 82 / 40 + 1 =
        // 3 lines and 76.
        QTest::newRow("characters, not bytes") << QString(41, QChar(0x00E9)) << 0 << 56;
        QTest::newRow("empty text is one line") << "" << 0 << 40;
        // Subtracting 80 from this width in int arithmetic would overflow, so the narrow case must
        // be settled without doing that.
        QTest::newRow("most negative width") << "hello" << std::numeric_limits<int>::min() << 40;
        QTest::newRow("largest width") << "hello" << std::numeric_limits<int>::max() << 40;
    }
    void calc_height() {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, height);
        QCOMPARE(gui::calc_height(text.toStdString(), width), height);
    }

    // Three lines of 30 plus 10 make 100. The second case comes to 18 and is still raised to 40,
    // so the minimum holds whatever line height and padding are passed.
    void calc_height_line_height_and_padding() {
        QCOMPARE(gui::calc_height("a\nb\nc", 0, 30, 10), 100);
        QCOMPARE(gui::calc_height("a", 0, 18, 0), 40);
    }
};

// This main creates only a QCoreApplication, so no test here may build a widget.
QTEST_GUILESS_MAIN(ChatRenderTest)
#include "chat_render_test.moc"
