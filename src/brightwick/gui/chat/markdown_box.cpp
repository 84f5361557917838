#include "brightwick/gui/chat/markdown_box.h"

#include "brightwick/gui/chat/chat_render.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTimer>
#include <QVariant>

#include <cmath>
#include <vector>

namespace brightwick::gui {
namespace {

// A document that loads nothing: every resource request (an image's file, a data: address, or
// whatever a later Qt version may ask for) is answered with nothing, and counted. Both ways a
// document asks for resources are closed: the loadResource override, which the stock document
// would answer from the file system, and the resource provider it falls back to.
class InertDocument : public QTextDocument {
public:
    explicit InertDocument(QObject* parent) : QTextDocument(parent) {
        setUndoRedoEnabled(false);
        setResourceProvider([this](const QUrl&) {
            ++refused;
            return QVariant();
        });
    }

    int refused = 0;

protected:
    QVariant loadResource(int, const QUrl&) override {
        ++refused;
        return {};
    }
};

// Every image of the document becomes the text "[image: alt]" ("[image]" without one), in the
// format around it, so no image is ever laid out and its address is never asked for.
void replace_images(QTextDocument& document) {
    struct Image {
        int position, length;
        QTextCharFormat format;
    };
    std::vector<Image> images;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.isValid() && fragment.charFormat().isImageFormat())
                images.push_back({fragment.position(), fragment.length(), fragment.charFormat()});
        }
    }
    QTextCursor cursor(&document);
    // Last first, so the positions of those still to do stay valid.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        const QString alt = it->format.property(QTextFormat::ImageAltText).toString().trimmed();
        QTextCharFormat text_format = it->format;
        text_format.setObjectType(QTextFormat::NoObject);
        for (const int property : {int(QTextFormat::ImageName), int(QTextFormat::ImageTitle), int(QTextFormat::ImageAltText),
                                   int(QTextFormat::ImageWidth), int(QTextFormat::ImageHeight), int(QTextFormat::ImageQuality)})
            text_format.clearProperty(property);
        // One image fragment holds one object replacement character per image.
        const QString text = alt.isEmpty() ? QStringLiteral("[image]") : QStringLiteral("[image: %1]").arg(alt);
        for (int i = it->length - 1; i >= 0; --i) {
            cursor.setPosition(it->position + i);
            cursor.setPosition(it->position + i + 1, QTextCursor::KeepAnchor);
            cursor.insertText(text, text_format);
        }
    }
}

}  // namespace

void render_markdown(QTextDocument& document, const QString& markdown) {
    // Without the HTML features the parser never recognises a tag: "<img src=…>" or "<b>" stay
    // the characters the model wrote, so nothing in a reply is read as markup.
    document.setMarkdown(QString::fromStdString(keep_line_breaks(markdown.toStdString())), QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                   QTextDocument::MarkdownNoHTML));
    replace_images(document);
}

MarkdownBox::MarkdownBox(const QString& markdown, const QFont& font, int initial_height, QWidget* parent)
    : QTextBrowser(parent) {
    // Rendered before the box shows it: a document attached to a text box lays itself out again
    // after every insertion the Markdown reader makes, which costs far more than the reading.
    const std::vector<std::string> pieces = markdown_chunks(markdown.toStdString(), kPieceLines);
    auto* document = new InertDocument(this);
    document->setDefaultFont(font);
    render_markdown(*document, QString::fromStdString(pieces.front()));
    for (std::size_t i = 1; i < pieces.size(); ++i) _pending << QString::fromStdString(pieces[i]);
    setDocument(document);
    // A click only reports the link (anchorClicked); following it is the chat view's decision.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No scroll bar while the box is as tall as its document: one that came and went would
    // change the text's width, and with it the height.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WordWrap);
    setFont(font);
    setFixedHeight(initial_height);
    // The layout reports each change of the document's size (a new width, or more of a long
    // document laid out); the height follows it.
    connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this](const QSizeF& size) { fit_to_document(size.height()); });
    if (!_pending.isEmpty()) QTimer::singleShot(0, this, [this] { append_next_piece(); });
}

void MarkdownBox::append_next_piece() {
    if (_pending.isEmpty()) return;
    InertDocument piece(nullptr);
    piece.setDefaultFont(document()->defaultFont());
    render_markdown(piece, _pending.takeFirst());
    // The piece starts on a block of its own, which then takes the format of the piece's first
    // block (a heading's level, a paragraph's margins): inserting a document's text carries the
    // formats of its characters but leaves that of the block it lands in. The chunks start with a
    // paragraph or a heading, never inside a list or table, so that format is all there is to carry.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock(piece.begin().blockFormat(), piece.begin().charFormat());
    cursor.insertFragment(QTextDocumentFragment(&piece));
    if (!_pending.isEmpty()) QTimer::singleShot(0, this, [this] { append_next_piece(); });
}

int MarkdownBox::refused_resources() const { return static_cast<const InertDocument*>(document())->refused; }

void MarkdownBox::fit_to_document(qreal document_height) {
    // Before the box has its width the document is laid out without wrapping: no height to take yet.
    if (document()->textWidth() <= 0) return;
    const QMargins viewport = viewportMargins();
    const int chrome = height() - contentsRect().height() + viewport.top() + viewport.bottom();
    const int wanted = static_cast<int>(std::ceil(document_height)) + chrome;
    if (wanted > kMaxHeight) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setFixedHeight(kMaxHeight);
    } else {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFixedHeight(wanted);
    }
}

}  // namespace brightwick::gui
