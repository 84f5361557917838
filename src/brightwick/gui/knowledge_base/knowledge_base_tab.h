// The knowledge-base tab: Upload & Ingest, Clear Index, the status line and the log, over
// KnowledgeBase. UI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace brightwick::gui {

class KnowledgeBase;

class KnowledgeBaseTab : public QObject {
    Q_OBJECT

public:
    // `knowledge_base` outlives the tab.
    KnowledgeBaseTab(KnowledgeBase& knowledge_base, QObject* parent);

    // Builds the tab's content into `tab`.
    void build(QWidget* tab);

    // Asks for a file to open: (title, filter) -> the chosen path, empty when cancelled. A file
    // dialog; tests put their own answer here.
    std::function<QString(const QString&, const QString&)> _choose_file;

    void _on_rag_ingest();
    void _on_rag_clear();
    void _rag_log_append(const QString& text);

    QLabel* _rag_status_label = nullptr;
    QPlainTextEdit* _rag_log = nullptr;
    QPushButton* _rag_ingest_btn = nullptr;
    QPushButton* _rag_clear_btn = nullptr;

private:
    KnowledgeBase& _knowledge_base;
};

}  // namespace brightwick::gui
