#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"

#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

namespace brightwick::gui {
namespace {

const QString& tab_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QLabel#ragTitle { color: @listText; }
QPushButton#ragIngest { background-color: @assistant; color: @darkText; }
QPushButton#ragIngest:hover { background-color: @assistantHover; }
QPushButton#ragClear { background-color: @alert; color: @darkText; }
QPushButton#ragClear:hover { background-color: @alertHover; }
QLabel#ragStatus { color: @labelText; }
QPlainTextEdit#ragLog { border-radius: 8px; }
)"));
    return sheet;
}

}  // namespace

KnowledgeBaseTab::KnowledgeBaseTab(KnowledgeBase& knowledge_base, QObject* parent)
    : QObject(parent), _knowledge_base(knowledge_base) {
    _knowledge_base.on_log = [this](const QString& line) { _rag_log_append(line); };
}

void KnowledgeBaseTab::build(QWidget* tab) {
    tab->setStyleSheet(tab_sheet());

    auto* grid = bare_grid(tab);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(3, 1);

    auto* title = new QLabel(QStringLiteral("Ingest documents into the RAG knowledge base"), tab);
    title->setObjectName(QStringLiteral("ragTitle"));
    title->setFont(theme::font(theme::Family::Default, 13));
    place(grid, title, 0, 0, Sticky::None, Margins::y(16, 8));

    auto* buttons = new QWidget(tab);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _rag_ingest_btn = new QPushButton(QStringLiteral("Upload && Ingest Document"), buttons);
    _rag_ingest_btn->setObjectName(QStringLiteral("ragIngest"));
    _rag_ingest_btn->setFixedWidth(200);
    _rag_clear_btn = new QPushButton(QStringLiteral("Clear Index"), buttons);
    _rag_clear_btn->setObjectName(QStringLiteral("ragClear"));
    _rag_clear_btn->setFixedWidth(120);
    row->addWidget(_rag_ingest_btn);
    row->addSpacing(8);
    row->addWidget(_rag_clear_btn);
    connect(_rag_ingest_btn, &QPushButton::clicked, this, [this] { _on_rag_ingest(); });
    connect(_rag_clear_btn, &QPushButton::clicked, this, [this] { _on_rag_clear(); });
    place(grid, buttons, 1, 0, Sticky::None, Margins::y(0, 8));

    _rag_status_label = new QLabel(tab);
    _rag_status_label->setObjectName(QStringLiteral("ragStatus"));
    _rag_status_label->setFont(theme::font(theme::Family::Default, 11));
    _knowledge_base._rag_status_var->bind(_rag_status_label);
    place(grid, _rag_status_label, 2, 0, Sticky::None, Margins::y(4, 4));

    _rag_log = new QPlainTextEdit(tab);
    _rag_log->setObjectName(QStringLiteral("ragLog"));
    _rag_log->setFont(theme::font(theme::Family::Consolas, 10));
    _rag_log->setReadOnly(true);
    place(grid, _rag_log, 3, 0, Sticky::NSEW, Margins{16, 0, 16, 12});
}

void KnowledgeBaseTab::_on_rag_ingest() {
    const QString path = _choose_file(QStringLiteral("Select document"),
                                      QStringLiteral("Supported (*.pdf *.txt *.md *.png *.jpg *.jpeg);;All (*.*)"));
    if (path.isEmpty()) return;
    _rag_log_append(QStringLiteral("Ingesting: %1\n").arg(path));
    _knowledge_base.ingest(path.toStdString());
}

void KnowledgeBaseTab::_on_rag_clear() {
    const auto answer = QMessageBox::question(_rag_log->window(), QStringLiteral("Confirm"),
                                              QStringLiteral("Clear all knowledge base documents?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    if (const auto error = _knowledge_base.clear())
        QMessageBox::critical(_rag_log->window(), QStringLiteral("Error"), QString::fromUtf8(error->c_str()));
}

void KnowledgeBaseTab::_rag_log_append(const QString& text) {
    _rag_log->setReadOnly(false);
    QTextCursor cursor(_rag_log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    _rag_log->verticalScrollBar()->setValue(_rag_log->verticalScrollBar()->maximum());
    _rag_log->setReadOnly(true);
}

}  // namespace brightwick::gui
