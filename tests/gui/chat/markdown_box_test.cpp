// The Markdown text box of a reply, offscreen and without a window: what a reply's Markdown turns
// into (tables, nested lists, headings, emphasis, links), what it can never do (markup read from
// raw HTML, an image or any other resource loaded), the height that follows the rendered
// document, and a long reply rendered in pieces that reads the same as one rendered whole.
#include "brightwick/gui/chat/chat_render.h"
#include "brightwick/gui/chat/markdown_box.h"
#include "brightwick/gui/main_window/application.h"
#include "testing/testing.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

using namespace brightwick;
using namespace brightwick::gui;

namespace {

QFont body_font() {
    QFont f;
    f.setPixelSize(16);
    return f;
}

// The char format of the first occurrence of `text` in `doc`.
QTextCharFormat format_of(QTextDocument& doc, const QString& text) {
    const QTextCursor found = doc.find(text);
    if (found.isNull()) return {};
    QTextCursor inside(&doc);
    inside.setPosition(found.selectionStart() + 1);
    return inside.charFormat();
}

QList<QTextTable*> tables_of(QTextDocument& doc) {
    QList<QTextTable*> out;
    for (QTextFrame* frame : doc.rootFrame()->childFrames())
        if (auto* table = qobject_cast<QTextTable*>(frame)) out << table;
    return out;
}

bool has_image(QTextDocument& doc) {
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()) return true;
    return false;
}

// A reply of about `lines` lines in sections that each hold a heading, a paragraph, nested lists and a table.
QString long_reply(int sections) {
    QString out;
    for (int i = 0; i < sections; ++i) {
        out += QString("## Part %1\n\nSome **bold** text and a [link](https://example.com/%1).\n\n"
                       "- point %1\n  - nested %1\n- last\n\n1. one\n2. two\n\n| k | v |\n|---|---|\n| a%1 | b |\n\n")
                   .arg(i);
    }
    return out;
}

}  // namespace

class MarkdownBoxTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void markdown_becomes_structure() {
        QTextDocument doc;
        render_markdown(doc, "## Plan\n\nThis is **bold**, *italic*, ~~gone~~ and `code`; see [the docs](https://example.com/a).\n\n"
                             "- fruit\n  - apple\n  - pear\n- bread\n\n"
                             "| Name | Qty |\n|---|--:|\n| apple | 3 |\n| pear | 12 |\n");
        // The marks are gone from the text; what they marked keeps its words.
        const QString plain = doc.toPlainText();
        for (const char* mark : {"##", "**", "~~", "`", "|", "](", "- "})
            QVERIFY2(!plain.contains(mark), qPrintable(QString("mark %1 left in: %2").arg(mark, plain)));

        QCOMPARE(doc.begin().text(), QString("Plan"));
        QCOMPARE(doc.begin().blockFormat().headingLevel(), 2);
        QCOMPARE(format_of(doc, "bold").fontWeight(), int(QFont::Bold));
        QVERIFY(format_of(doc, "italic").fontItalic());
        QVERIFY(format_of(doc, "gone").fontStrikeOut());
        QVERIFY(format_of(doc, "code").fontFixedPitch());
        QVERIFY(!format_of(doc, "Plan").fontItalic());
        const QTextCharFormat link = format_of(doc, "the docs");
        QVERIFY(link.isAnchor());
        QCOMPARE(link.anchorHref(), QString("https://example.com/a"));

        // The nested list: "apple" and "pear" one level below "fruit" and "bread".
        auto list_of = [&](const QString& word) { return doc.find(word).block().textList(); };
        QVERIFY(list_of("fruit") && list_of("apple"));
        QCOMPARE(list_of("fruit"), list_of("bread"));
        QCOMPARE(list_of("apple"), list_of("pear"));
        QCOMPARE(list_of("apple")->format().indent(), list_of("fruit")->format().indent() + 1);

        // The table: a header row and two rows of two cells.
        const auto tables = tables_of(doc);
        QCOMPARE(tables.size(), 1);
        QCOMPARE(tables[0]->rows(), 3);
        QCOMPARE(tables[0]->columns(), 2);
        auto cell = [&](int r, int c) {
            const QTextTableCell x = tables[0]->cellAt(r, c);
            QTextCursor cur = x.firstCursorPosition();
            cur.setPosition(x.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            return cur.selectedText();
        };
        QCOMPARE(cell(0, 0), QString("Name"));
        QCOMPARE(cell(2, 0), QString("pear"));
        QCOMPARE(cell(2, 1), QString("12"));
    }

    void html_in_a_reply_is_text() {
        quillon::testing::TempDir dir;
        const QString picture = QString::fromStdString((dir.path() / "pic.png").string());
        QImage(8, 8, QImage::Format_RGB32).save(picture);
        const QString html = "<b>not bold</b> <img src=\"file://" + picture + "\"> <a href=\"https://evil.example\">x</a>\n\n"
                             "<div style=\"color:red\">block</div>\n\n<script>alert(1)</script>";
        MarkdownBox box(html, body_font(), 40, nullptr);
        box.resize(500, 300);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        box.grab();  // paints: any image would be asked for now

        QTextDocument& doc = *box.document();
        const QString plain = doc.toPlainText();
        QVERIFY2(plain.contains("<b>not bold</b>"), qPrintable(plain));
        QVERIFY2(plain.contains("<img src=\"file://" + picture + "\">"), qPrintable(plain));
        QVERIFY2(plain.contains("<div style=\"color:red\">block</div>"), qPrintable(plain));
        QVERIFY2(plain.contains("<script>alert(1)</script>"), qPrintable(plain));
        QCOMPARE(format_of(doc, "not bold").fontWeight(), int(QFont::Normal));
        QVERIFY(!format_of(doc, "x").isAnchor());
        QVERIFY(!has_image(doc));
        QVERIFY(!doc.resource(QTextDocument::ImageResource, QUrl::fromLocalFile(picture)).isValid());
    }

    void images_are_never_loaded() {
        quillon::testing::TempDir dir;
        const QString picture = QString::fromStdString((dir.path() / "pic.png").string());
        QImage(8, 8, QImage::Format_RGB32).save(picture);
        const QString url = QUrl::fromLocalFile(picture).toString();
        MarkdownBox box("Look: ![a chart](" + url + ") and ![](http://127.0.0.1:9/x.png) and ![x](data:image/png;base64,AAAA).",
                        body_font(), 40, nullptr);
        box.resize(500, 200);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        box.grab();
        QTextDocument& doc = *box.document();
        // Shown as their alternative text (Qt's reader drops an image without one); nothing asked
        // for, nothing loaded.
        QVERIFY(!has_image(doc));
        QCOMPARE(doc.toPlainText(), QString("Look: [image: a chart] and  and [image: x]."));
        QCOMPARE(box.refused_resources(), 0);

        // An image that reaches the document another way (pasted, say) is refused when laid out.
        QTextCursor cursor(&doc);
        cursor.movePosition(QTextCursor::End);
        QTextImageFormat image;
        image.setName(url);
        cursor.insertImage(image);
        box.grab();
        QVERIFY(box.refused_resources() > 0);
        QVERIFY(!doc.resource(QTextDocument::ImageResource, QUrl(url)).isValid());
    }

    void links_are_reported_not_followed() {
        MarkdownBox box("Read [the guide](https://example.com/guide) first.", body_font(), 40, nullptr);
        box.resize(500, 100);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QList<QUrl> clicked;
        connect(&box, &QTextBrowser::anchorClicked, &box, [&](const QUrl& u) { clicked << u; });
        QVERIFY(!box.openLinks() && !box.openExternalLinks());

        QTextCursor at = box.document()->find("guide");
        QTextCursor inside(box.document());
        inside.setPosition(at.selectionStart() + 1);
        const QPoint point = box.cursorRect(inside).center();
        QCOMPARE(box.anchorAt(point), QString("https://example.com/guide"));
        QTest::mouseMove(box.viewport(), point);
        QVERIFY(clicked.isEmpty());  // pointing at it does nothing
        QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, point);
        QCOMPARE(clicked, QList<QUrl>{QUrl("https://example.com/guide")});
        // The box shows the same document afterwards: it navigated nowhere.
        QVERIFY(box.document()->toPlainText().startsWith("Read the guide"));
        QVERIFY(box.source().isEmpty());
    }

    void height_follows_the_document() {
        struct Case {
            const char* name;
            QString text;
        };
        const Case cases[] = {
            {"one line", "Hello."},
            {"a table and a list", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n- x\n  - y\n- z"},
            {"a heading and paragraphs", "# Title\n\nFirst paragraph.\n\nSecond paragraph with **bold** words."},
            {"a long paragraph that wraps", QString("word ").repeated(60)},
        };
        for (const Case& c : cases) {
            // The estimate given at first is deliberately far off: the document decides.
            MarkdownBox box(c.text, body_font(), 700, nullptr);
            box.resize(400, 300);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            QCoreApplication::processEvents();
            const int document = qCeil(box.document()->size().height());
            QVERIFY2(box.height() < 700, c.name);
            QCOMPARE(box.viewport()->height(), document);
            QCOMPARE(box.verticalScrollBar()->maximum(), 0);  // nothing cut off
            // Narrower: the text wraps more and the box grows with it.
            const int before = box.height();
            box.setFixedWidth(200);
            QCoreApplication::processEvents();
            QCOMPARE(box.viewport()->height(), qCeil(box.document()->size().height()));
            if (QString(c.name).contains("wraps")) QVERIFY(box.height() > before);
        }
    }

    void long_reply_in_pieces() {
        const QString text = long_reply(60);  // about 1,000 lines
        MarkdownBox box(text, body_font(), 40, nullptr);
        box.resize(600, 400);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(box.rendering());
        QTRY_VERIFY(!box.rendering());
        // Capped, with the rest reachable by scrolling inside the box.
        QCOMPARE(box.height(), MarkdownBox::kMaxHeight);
        QVERIFY(box.verticalScrollBar()->maximum() > 0);

        // Piece by piece, the document reads as the one rendered whole: the same text, blocks,
        // headings, lists and tables.
        QTextDocument whole;
        render_markdown(whole, text);
        QTextDocument& pieces = *box.document();
        const QStringList got = pieces.toPlainText().split('\n'), want = whole.toPlainText().split('\n');
        for (int i = 0; i < std::min(got.size(), want.size()); ++i)
            QVERIFY2(got[i] == want[i], qPrintable(QString("line %1: '%2' vs '%3'").arg(i).arg(got[i], want[i])));
        QCOMPARE(pieces.toPlainText(), whole.toPlainText());
        QCOMPARE(pieces.blockCount(), whole.blockCount());
        QCOMPARE(tables_of(pieces).size(), 60);
        QTextBlock a = pieces.begin(), b = whole.begin();
        for (; a.isValid() && b.isValid(); a = a.next(), b = b.next()) {
            QCOMPARE(a.blockFormat().headingLevel(), b.blockFormat().headingLevel());
            QCOMPARE(a.textList() != nullptr, b.textList() != nullptr);
            if (a.textList()) QCOMPARE(a.textList()->format().indent(), b.textList()->format().indent());
        }
    }

    void keep_line_breaks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("lines of a paragraph") << "Name: x\nAge: y\nZ" << "Name: x  \nAge: y  \nZ";
        QTest::newRow("not around blank lines") << "a\n\nb\n" << "a\n\nb\n";
        QTest::newRow("already hard") << "a  \nb\\\nc" << "a  \nb\\\nc";
        QTest::newRow("code in fences untouched") << "x\n```c++\na\nb\n```\ny" << "x\n```c++\na\nb\n```\ny";
        QTest::newRow("tilde fence") << "~~~\na\nb\n~~~" << "~~~\na\nb\n~~~";
    }
    void keep_line_breaks() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(gui::keep_line_breaks(text.toStdString())), expected);
    }
    void rendered_lines_stay_lines() {
        // Two lines, not one joined by a space as plain CommonMark would show them.
        QTextDocument doc;
        render_markdown(doc, "Name: x\nAge: y");
        QCOMPARE(doc.toPlainText(), QString("Name: x\nAge: y"));
    }

    void markdown_chunks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("min_lines");
        QTest::addColumn<QStringList>("pieces");
        QTest::newRow("short text: one piece") << "a\n\nb" << 10 << QStringList{"a\n\nb"};
        QTest::newRow("split after a blank line") << "a\nb\n\nc\nd" << 2 << QStringList{"a\nb\n", "c\nd"};
        QTest::newRow("not before an indented line") << "a\nb\n\n  c\n\nd" << 2 << QStringList{"a\nb\n\n  c\n", "d"};
        QTest::newRow("not inside a fence") << "a\n```\nx\n\ny\n```\n\nz" << 1 << QStringList{"a\n```\nx\n\ny\n```\n", "z"};
        QTest::newRow("not inside a tilde fence") << "~~~\n\nq\n~~~\n\nz" << 1 << QStringList{"~~~\n\nq\n~~~\n", "z"};
        QTest::newRow("no blank line: one piece") << "a\nb\nc\nd" << 1 << QStringList{"a\nb\nc\nd"};
        QTest::newRow("several pieces") << "a\n\nb\n\nc" << 1 << QStringList{"a\n", "b\n", "c"};
        QTest::newRow("not before a list item, a table row or a quote")
            << "a\n\n- x\n\n1. y\n\n2) z\n\n| t |\n\n> q\n\n# h" << 1 << QStringList{"a\n\n- x\n\n1. y\n\n2) z\n\n| t |\n\n> q\n", "# h"};
        QTest::newRow("a number that is no item starts a paragraph") << "a\n\n2024 was" << 1 << QStringList{"a\n", "2024 was"};
    }
    void markdown_chunks() {
        QFETCH(QString, text);
        QFETCH(int, min_lines);
        QFETCH(QStringList, pieces);
        QStringList got;
        for (const auto& p : gui::markdown_chunks(text.toStdString(), min_lines)) got << QString::fromStdString(p);
        QCOMPARE(got, pieces);
        QCOMPARE(got.join('\n'), text);
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    MarkdownBoxTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "markdown_box_test.moc"
