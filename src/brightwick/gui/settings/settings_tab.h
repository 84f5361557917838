// The Settings tab: the model file in use (ModelRow), the rows of SettingsValues, the device the
// loaded model runs on and, for a thinking model, whether it thinks (both asked of the service
// whenever the tab is shown), the two feature flags, the custom instructions box, the restart hint
// and unloading the model. UI thread only, except the
// workers of the unload and status requests.
#pragma once

#include <QObject>

#include <memory>
#include <string>

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QTextEdit;
class QWidget;

namespace brightwick::gui {

class ModelRow;
class SettingsValues;
class TextVar;
class UiDispatcher;

class SettingsTab : public QObject {
    Q_OBJECT

public:
    // `values` and `base_url` (the service's address) outlive the tab.
    SettingsTab(SettingsValues& values, const std::string& base_url, std::shared_ptr<UiDispatcher> ui, QObject* parent);

    // Builds the tab's content into `tab`: the Model row, the generation fields, the Device row
    // "deviceValue", the Thinking row "thinkingRow" (its choice "thinkingChoice" and its note
    // "thinkingNote"), the service's fields with "restartServer" and "unloadModel", the feature
    // flags and the custom instructions box "systemText", all in the scroll area "settingsScroll"
    // (its content "settingsContent").
    void build(QWidget* tab);

    // Asks the service about its model: where it runs, shown in the Device row, and whether it is
    // a thinking model, which shows the Thinking row (hidden for any other model, or none).
    void refresh_device();

    // The Model row.
    ModelRow& model_row() { return *_model_row; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The sections of the tab, top to bottom; each fills the grid rows from `row` on and returns
    // the next free row.
    int _build_model_section(QGridLayout* grid, int row);
    int _build_generation_fields(QGridLayout* grid, int row);
    int _build_device_row(QGridLayout* grid, int row);
    // Automatic / On / Off: the THINKING setting, written to the .env file the service reads at
    // its start.
    int _build_thinking_row(QGridLayout* grid, int row);
    int _build_server_section(QGridLayout* grid, int row);
    int _build_feature_flags(QGridLayout* grid, int row);
    int _build_instructions_section(QGridLayout* grid, int row);
    // A section's title, a labelled entry bound to `var`, a feature flag's row: one grid row each.
    void _add_section_title(QGridLayout* grid, const QString& text, int row);
    void _add_field(QGridLayout* grid, const QString& label_text, TextVar& var, int row);
    void _add_flag_row(QGridLayout* grid, const QString& name, bool on, int row);

    void _restart_server();
    void _unload_model();
    // Writes the chosen THINKING value and says when it applies.
    void _choose_thinking(const QString& value);

    SettingsValues& _values;
    const std::string& _base_url;
    std::shared_ptr<UiDispatcher> _ui;
    QWidget* _tab = nullptr;
    QWidget* _content = nullptr;  // the rows, in the tab's scroll area
    ModelRow* _model_row = nullptr;  // the Model row, a child of the tab object
    QTextEdit* _system_textbox = nullptr;
    QPushButton* _restart_btn = nullptr;
    QPushButton* _unload_btn = nullptr;
    QLabel* _device_label = nullptr;
    QWidget* _thinking_row = nullptr;
    QComboBox* _thinking_choice = nullptr;
    QLabel* _thinking_note = nullptr;
};

}  // namespace brightwick::gui
