// The text box of a plain segment of an assistant reply, showing the segment as Markdown
// (CommonMark with GitHub's tables, strikethrough, task lists and autolinks, as Qt reads it).
//
// What a reply can make it do is limited on purpose, since a reply is text from a model:
// - raw HTML is read as text, never as markup;
// - no resource is ever loaded: images are shown as their alternative text (Qt's reader leaves
//   out an image that has none), and the document refuses every resource request (a file, a
//   data: address, anything else);
// - links are only reported when clicked (`anchorClicked`); the box never follows one itself.
//
// Its height follows the rendered document at the box's width, up to kMaxHeight; a longer
// document scrolls inside the box. A long text is rendered in pieces (markdown_chunks): the first
// at once, the others appended one per turn of the event loop, so opening a conversation with a
// reply of thousands of lines does not wait for all of it. UI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextBrowser>

namespace brightwick::gui {

class MarkdownBox : public QTextBrowser {
    Q_OBJECT

public:
    // The tallest a box grows; beyond it the document scrolls inside the box.
    static constexpr int kMaxHeight = 800;

    // Renders `markdown` (a segment without code fences, as split_message gives it) in `font`;
    // `initial_height` is used until the box has its width and the document is laid out.
    MarkdownBox(const QString& markdown, const QFont& font, int initial_height, QWidget* parent);

    // Lines of Markdown rendered at once; a longer text is rendered in pieces of about this size.
    static constexpr int kPieceLines = 200;

    // The number of resource requests refused so far (images in the document, for instance).
    int refused_resources() const;
    // Whether pieces of a long text are still to be appended.
    bool rendering() const { return !_pending.isEmpty(); }

private:
    // Sets the height to that of a laid-out document `document_height` high plus the box's frame
    // and padding, at most kMaxHeight.
    void fit_to_document(qreal document_height);
    // Appends the next pending piece, and schedules the one after it.
    void append_next_piece();

    QStringList _pending;
};

// Renders `markdown` into `document` with the features above (HTML read as text, images
// replaced by their alternative text). Used by MarkdownBox; public so it is tested alone.
void render_markdown(QTextDocument& document, const QString& markdown);

}  // namespace brightwick::gui
