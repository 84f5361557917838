// The Model row of the Settings tab: the model replies use (file name, size, architecture, trained
// context), a drop-down of every GGUF file in the models folder, and "Add model file…". Choosing
// another file tells the service (which lets go of the loaded model; the next reply loads the new
// one) and stores the choice for the next start. UI thread only, except its workers, which hand
// every result back through the dispatcher.
#pragma once

#include "brightwick/llm/model_file.h"

#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace brightwick::gui {

class UiDispatcher;

// "tiny.gguf — 5.1 MB · llama · 2.3 M parameters · F16 · context 2048"
std::string model_summary(const llm::ModelFileInfo& info);

class ModelRow : public QObject {
    Q_OBJECT

public:
    // `base_url` (the service's address) outlives the row.
    ModelRow(const std::string& base_url, std::shared_ptr<UiDispatcher> ui, QObject* parent);

    // The drop-down "modelChoice" with its button "addModel", and the line of details
    // "modelDetails" below them.
    QWidget* build_choice(QWidget* parent);
    QLabel* build_details(QWidget* parent);

    // Fills the drop-down from the models folder and shows the model the service uses.
    void refresh();

    // Shows `active` as the model in use when the service says it uses another file than the row
    // shows (switched by a request of another program); nothing while a switch of the row's own
    // is under way.
    void follow(const std::filesystem::path& active);

    // Makes the model file with this name (in the models folder) the one replies use.
    void choose(const QString& file_name);

    // Checks a model file, brings it into the models folder and chooses it; a file that is not a
    // usable model is refused with a message and nothing is copied.
    void add_model_file(const std::filesystem::path& file);

private:
    void refresh(int attempts);
    void show_active(const std::filesystem::path& path);
    void fill_combo(const QString& selected);

    const std::string& _base_url;
    std::shared_ptr<UiDispatcher> _ui;
    QString _active_file;  // what the drop-down returns to when a choice fails
    QComboBox* _model_combo = nullptr;
    QPushButton* _add_model_btn = nullptr;
    QLabel* _model_details = nullptr;
};

}  // namespace brightwick::gui
