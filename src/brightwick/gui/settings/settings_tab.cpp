// The Settings tab: the generation values the next messages use, the service settings as they were
// at start-up, the device the model runs on, the thinking of a thinking model, the two feature
// flags, the custom instructions, the restart hint and unloading the model. Nothing entered here is
// stored but the thinking choice, which goes to the .env file. UI thread only, except the workers
// of the unload and status requests.
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/common/brand.h"

#include "brightwick/config/settings.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/service_client/protocol.h"
#include "brightwick/gui/settings/model_row.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/utils/paths.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>

#include <algorithm>
#include <thread>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

// Passed to http::post_json as the limit of the unload request. The Unload Model button stays
// disabled while that request runs, so a longer limit also means a longer wait for the button.
constexpr auto kUnloadLimit = 5s;
constexpr auto kStatusLimit = 5s;

// The sheet is built once, at the first call, and the returned reference stays valid because it
// names a function-local static. Each #name selector matches an objectName set further down;
// renaming a widget on one side only drops its style without any error.
const QString& settings_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QLabel#section { color: @brand; }
QLabel#fieldLabel, QLabel#modelLabel { color: @labelText; }
QLineEdit#fieldEntry { border-radius: 6px; min-height: 32px; max-height: 32px; padding: 0px 6px; }
QPushButton#restartServer { background-color: @alert; color: @darkText; }
QPushButton#restartServer:hover { background-color: @alertHover; }
QPushButton#unloadModel { background-color: @warning; color: @darkText; }
QPushButton#unloadModel:hover { background-color: @warningHover; }
QLabel#flagOn { color: @assistant; }
QLabel#flagOff { color: @alert; }
QLabel#deviceValue { color: @labelText; }
QLabel#thinkingNote { color: @secondaryText; }
QComboBox#thinkingChoice { min-height: 28px; }
QTextEdit#systemText { border-radius: 6px; }
)"));
    return sheet;
}

// The fixed width of 160 gives the values of the Device, Thinking and flag rows one common left
// edge. Those rows carry their label inside their own frame, so the grid's label column does not
// align them.
QLabel* field_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("fieldLabel"));
    label->setFont(theme::font(theme::Family::Default, 12));
    label->setFixedWidth(160);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// Margins and spacing are zero, so a caller adds each gap itself. The layout must stay a
// QHBoxLayout: the Thinking row and the server buttons cast layout() to that type to reach
// addSpacing.
QWidget* transparent_row(QWidget* parent) {
    auto* frame = new QWidget(parent);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return frame;
}

}  // namespace

// Keeps references to the values and the address, not copies. No widget exists until build() runs;
// only the ModelRow object is made here, because build() asks it for its widgets.
SettingsTab::SettingsTab(SettingsValues& values, const std::string& base_url, std::shared_ptr<UiDispatcher> ui,
                         QObject* parent)
    : QObject(parent), _values(values), _base_url(base_url), _ui(std::move(ui)) {
    // Uses the member _ui, since the parameter was moved from in the initializer list. With this
    // object as its parent, the row is deleted along with it.
    _model_row = new ModelRow(_base_url, _ui, this);
}

// One filter serves two objects, the tab and the instructions box, told apart by `watched`. It
// only observes: the base class returns false, so the event still reaches the widget.
bool SettingsTab::eventFilter(QObject* watched, QEvent* event) {
    // The model loads with the first reply and goes when unloaded: the row is asked anew each
    // time the tab comes into view.
    if (watched == _tab && event->type() == QEvent::Show) refresh_device();
    // By the release of a key its press has already changed the text, so the box is read with the
    // new character in it.
    if (watched == _system_textbox && event->type() == QEvent::KeyRelease) {
        // Only the stored copy is trimmed: "  Be brief. " in the box becomes "Be brief." in the
        // variable. The box keeps what was typed, so a space at the end of a word does not vanish
        // while the user is still writing.
        _values.custom_instructions().set(QString::fromStdString(text::trim(_system_textbox->toPlainText().toStdString())));
    }
    return QObject::eventFilter(watched, event);
}

// _tab and _content have to be set before the sections are built: the helpers create their widgets
// under _content, and the Device row installs the event filter on _tab.
void SettingsTab::build(QWidget* tab) {
    _tab = tab;
    tab->setStyleSheet(settings_sheet());
    // The rows keep their sizes in a window smaller than they are: the tab scrolls them instead
    // of squeezing them over each other or cutting the last ones off.
    auto* scroll = new QScrollArea(tab);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    // Lets the content widget grow with the viewport. Without it the content would keep its own
    // size and the stretch of column 1 would have no spare width to hand to the entries.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent because setWidget() below makes the scroll area its owner.
    _content = new QWidget;
    _content->setObjectName(QStringLiteral("settingsContent"));
    scroll->setWidget(_content);
    bare_grid(tab)->addWidget(scroll, 0, 0);
    auto* grid = bare_grid(_content);
    grid->setColumnStretch(1, 1);

    // Each section starts at the row the one before it returned: the model section takes 0 to 2,
    // generation 3 to 5, device 6, thinking 7, server 8 to 11, flags 12 to 14 and instructions 15
    // and 16. That leaves 17 as the empty row that takes the spare height. A section returning too
    // small a number would put the next one on top of its last row.
    int row = 0;
    row = _build_model_section(grid, row);
    row = _build_generation_fields(grid, row);
    row = _build_device_row(grid, row);
    row = _build_thinking_row(grid, row);
    row = _build_server_section(grid, row);
    row = _build_feature_flags(grid, row);
    row = _build_instructions_section(grid, row);
    // The rows sit at the top; the spare height goes below them.
    grid->setRowStretch(row, 1);
}

void SettingsTab::_add_section_title(QGridLayout* grid, const QString& text, int row) {
    auto* label = new QLabel(text, _content);
    label->setObjectName(QStringLiteral("section"));
    label->setFont(theme::font(theme::Family::Default, 13, true));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, label, row, 0, Sticky::W, Margins{8, 16, 8, 4}, 1, 2);
}

// The entry is bound to a variable that SettingsValues owns, so there is no separate step that
// collects the fields: code needing a value reads the variable, not the widget.
void SettingsTab::_add_field(QGridLayout* grid, const QString& label_text, TextVar& var, int row) {
    place(grid, field_label(label_text, _content), row, 0, Sticky::W, Margins{16, 3, 8, 3});
    auto* entry = new QLineEdit(_content);
    entry->setObjectName(QStringLiteral("fieldEntry"));
    // The style sheet gives fieldEntry the same 32 pixels as minimum and maximum height; change
    // both together.
    entry->setFixedHeight(32);
    var.bind(entry);
    place(grid, entry, row, 1, Sticky::EW, Margins{0, 3, 16, 3});
}

// The state is read once, while the tab is built, and the row offers no control to change it. The
// object name, flagOn or flagOff, selects the colour in the style sheet.
void SettingsTab::_add_flag_row(QGridLayout* grid, const QString& name, bool on, int row) {
    QWidget* frame = transparent_row(_content);
    frame->layout()->addWidget(field_label(name, frame));
    auto* state = new QLabel(on ? QStringLiteral("ON \u2713") : QStringLiteral("OFF \u2717"), frame);
    state->setObjectName(on ? QStringLiteral("flagOn") : QStringLiteral("flagOff"));
    state->setFont(theme::font(theme::Family::Default, 12, true));
    frame->layout()->addWidget(state);
    place(grid, frame, row, 0, Sticky::W, Margins{16, 2, 16, 2}, 1, 2);
}

int SettingsTab::_build_model_section(QGridLayout* grid, int row) {
    _add_section_title(grid, QStringLiteral("Model & Generation"), row++);
    // The model file: its drop-down and button, and its details on the line below.
    auto* model_label = field_label(QStringLiteral("Model:"), _content);
    // Replaces the name field_label() gave it. The style sheet lists both names in one rule, so
    // the label looks like the others.
    model_label->setObjectName(QStringLiteral("modelLabel"));
    place(grid, model_label, row, 0, Sticky::W, Margins{16, 3, 8, 3});
    // The label above was placed without advancing `row`, so it shares this grid row; the
    // increment here moves the details to the next one.
    place(grid, _model_row->build_choice(_content), row++, 1, Sticky::EW, Margins{0, 3, 16, 0});
    place(grid, _model_row->build_details(_content), row++, 1, Sticky::EW, Margins{0, 0, 16, 3});
    // Comes after both build calls, since it fills the drop-down and the details they create.
    _model_row->refresh();
    return row;
}

// The variables behind these entries hold text, so temperature and the two lengths are still
// strings when they are read from SettingsValues.
int SettingsTab::_build_generation_fields(QGridLayout* grid, int row) {
    _add_field(grid, QStringLiteral("Temperature:"), _values.temperature(), row++);
    _add_field(grid, QStringLiteral("Max tokens:"), _values.max_tokens(), row++);
    _add_field(grid, QStringLiteral("Context length:"), _values.context_length(), row++);
    return row;
}

int SettingsTab::_build_device_row(QGridLayout* grid, int row) {
    // Where the loaded model runs (N_GPU_LAYERS and the devices found decide it at load).
    QWidget* device_row = transparent_row(_content);
    device_row->layout()->addWidget(field_label(QStringLiteral("Device:"), device_row));
    // The ellipsis stands until the first status answer replaces it.
    _device_label = new QLabel(QStringLiteral("\u2026"), device_row);
    _device_label->setObjectName(QStringLiteral("deviceValue"));
    _device_label->setFont(theme::font(theme::Family::Default, 12));
    _device_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    device_row->layout()->addWidget(_device_label);
    place(grid, device_row, row++, 0, Sticky::W, Margins{16, 3, 16, 3}, 1, 2);
    // The device is asked for when the tab comes into view (the event filter), not before.
    _tab->installEventFilter(this);
    // A tab already on screen will get no Show event for this display, so the first request starts
    // here. Its answer comes back through the dispatcher to the UI thread, which is still busy in
    // build(), so the Thinking row exists by the time the answer is applied.
    if (_tab->isVisible()) refresh_device();
    return row;
}

int SettingsTab::_build_thinking_row(QGridLayout* grid, int row) {
    _thinking_row = transparent_row(_content);
    _thinking_row->setObjectName(QStringLiteral("thinkingRow"));
    auto* line = static_cast<QHBoxLayout*>(_thinking_row->layout());
    line->addWidget(field_label(QStringLiteral("Thinking:"), _thinking_row));
    _thinking_choice = new QComboBox(_thinking_row);
    _thinking_choice->setObjectName(QStringLiteral("thinkingChoice"));
    _thinking_choice->setToolTip(QStringLiteral("Whether the model reasons before it answers"));
    // The first string is what the user sees; the second is the item's data, the value written to
    // the .env file and compared with the start-up setting.
    _thinking_choice->addItem(QStringLiteral("Automatic"), QStringLiteral("auto"));
    _thinking_choice->addItem(QStringLiteral("On"), QStringLiteral("on"));
    _thinking_choice->addItem(QStringLiteral("Off"), QStringLiteral("off"));
    // findData() gives 1 for "on", but -1 for a value not in the list, which would leave the box
    // blank; max() turns that into 0, Automatic.
    _thinking_choice->setCurrentIndex(
        std::max(0, _thinking_choice->findData(QString::fromStdString(_values.thinking()))));
    _thinking_choice->setFixedWidth(140);
    line->addWidget(_thinking_choice);
    line->addSpacing(10);
    _thinking_note = new QLabel(_thinking_row);
    _thinking_note->setObjectName(QStringLiteral("thinkingNote"));
    _thinking_note->setFont(theme::font(theme::Family::Default, 10));
    line->addWidget(_thinking_note);
    // activated fires only for a pick by the user, so setting the initial index never writes the
    // file. It also fires when the current entry is picked again, which simply saves the same
    // value once more.
    connect(_thinking_choice, &QComboBox::activated, this,
            [this](int index) { _choose_thinking(_thinking_choice->itemData(index).toString()); });
    place(grid, _thinking_row, row++, 0, Sticky::W, Margins{16, 3, 16, 3}, 1, 2);
    // Shown once the service says its model thinks (refresh_device).
    _thinking_row->hide();
    return row;
}

// Runs on the UI thread, as the write is a local file and no request is sent. A failed write
// arrives as an exception and ends in the note instead of leaving the slot.
void SettingsTab::_choose_thinking(const QString& value) {
    try {
        config::write_env_entry("THINKING", value.toStdString());
    } catch (const std::exception& e) {
        _thinking_note->setText(QStringLiteral("Could not save the choice: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    // The service reads its settings once, at its start.
    _thinking_note->setText(value.toStdString() == _values.thinking()
                                ? QStringLiteral("Saved.")
                                : QStringLiteral("Saved. Close and relaunch %1 to apply it.").arg(QString::fromUtf8(kAssistantName)));
}

int SettingsTab::_build_server_section(QGridLayout* grid, int row) {
    _add_section_title(grid, QStringLiteral("Server"), row++);
    _add_field(grid, QStringLiteral("Bind host:"), _values.host(), row++);
    _add_field(grid, QStringLiteral("Port:"), _values.port(), row++);

    QWidget* buttons = transparent_row(_content);
    _restart_btn = new QPushButton(QStringLiteral("Restart Server"), buttons);
    _restart_btn->setObjectName(QStringLiteral("restartServer"));
    _restart_btn->setFixedWidth(130);
    _unload_btn = new QPushButton(QStringLiteral("Unload Model"), buttons);
    _unload_btn->setObjectName(QStringLiteral("unloadModel"));
    _unload_btn->setFixedWidth(130);
    auto* button_row = static_cast<QHBoxLayout*>(buttons->layout());
    button_row->addWidget(_restart_btn);
    button_row->addSpacing(8);
    button_row->addWidget(_unload_btn);
    // Passing `this` as context ends the connection when the tab object is destroyed, even if the
    // button still exists.
    connect(_restart_btn, &QPushButton::clicked, this, [this] { _restart_server(); });
    connect(_unload_btn, &QPushButton::clicked, this, [this] { _unload_model(); });
    place(grid, buttons, row++, 0, Sticky::W, Margins::xy(16, 8), 1, 2);
    return row;
}

int SettingsTab::_build_feature_flags(QGridLayout* grid, int row) {
    _add_section_title(grid, QStringLiteral("Feature Flags"), row++);
    _add_flag_row(grid, QStringLiteral("OpenAI-compat API:"), _values.openai_compat_enabled(), row++);
    _add_flag_row(grid, QStringLiteral("RAG Enabled:"), _values.rag_enabled(), row++);
    return row;
}

int SettingsTab::_build_instructions_section(QGridLayout* grid, int row) {
    _add_section_title(grid, QStringLiteral("Custom Instructions"), row++);
    place(grid, field_label(QStringLiteral("Add instructions:"), _content), row, 0, Sticky::NSEW, Margins{16, 3, 8, 3});
    // Works on the layout item, which exists only once place() has put the label in the grid;
    // before that itemAtPosition() returns null. It keeps the label at the top, beside the first
    // line of the 80 pixel high box.
    grid->itemAtPosition(row, 0)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _system_textbox = new QTextEdit(_content);
    _system_textbox->setObjectName(QStringLiteral("systemText"));
    // Pasted text loses its formatting, so the box shows just what toPlainText() hands to the
    // instructions.
    _system_textbox->setAcceptRichText(false);
    _system_textbox->setFont(theme::font(theme::Family::Default, 11));
    _system_textbox->setWordWrapMode(QTextOption::WordWrap);
    _system_textbox->setFixedHeight(80);
    _system_textbox->setPlainText(_values.custom_instructions().get());
    // Every key release copies the box's trimmed text into the instructions (eventFilter).
    _system_textbox->installEventFilter(this);
    place(grid, _system_textbox, row++, 1, Sticky::EW, Margins{0, 3, 16, 3});
    return row;
}

// Shows the hint and nothing more: no request goes to the service and no process is stopped.
void SettingsTab::_restart_server() {
    QMessageBox::information(_restart_btn->window(), QStringLiteral("Restart Required"),
                             QStringLiteral("Close and relaunch %1 to apply server changes.").arg(QString::fromUtf8(kAssistantName)));
}

// Control goes from the UI thread to a worker and back: the button is disabled here, the worker
// waits for the answer and words the outcome, and the posted function touches the widgets again.
void SettingsTab::_unload_model() {
    // The request runs on a worker so the window never freezes; the button waits for the answer.
    _unload_btn->setEnabled(false);
    // The thread is detached and runs on after this function returns, so it takes its own copy of
    // the address and a share of the dispatcher.
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        const http::Response r = http::post_json(base_url, "/api/model/unload", "", kUnloadLimit);
        // Status, body and transport error all go in, so a request that got no answer also yields
        // a text to show.
        const UnloadOutcome outcome = unload_outcome(r.status, r.body, r.error);
        ui->post([self, failed = outcome.failed, text = QString::fromStdString(outcome.text)] {
            // Done for success and failure alike, and before the message box, which blocks until
            // the user closes it.
            self->_unload_btn->setEnabled(true);
            // Starts its own worker and returns at once, so it does not hold up the message.
            self->refresh_device();
            QWidget* window = self->_unload_btn->window();
            if (failed)
                QMessageBox::critical(window, QStringLiteral("Error"), text);
            else
                QMessageBox::information(window, QStringLiteral("Model"), text);
        });
    }).detach();
}

// Called when the tab is shown and after an unload request. One status answer feeds three places:
// the Device row, the visibility of the Thinking row and the Model row.
void SettingsTab::refresh_device() {
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        const http::Response r = http::get(base_url, "/api/status", kStatusLimit);
        std::optional<std::string> line;
        std::optional<bool> thinking;
        std::optional<std::string> model;
        // Without an answer of status 200 all three stay empty: the Device row then reads "Unknown
        // (the service did not say)", the Thinking row is hidden and the Model row keeps what it
        // shows.
        if (r.answered() && r.status == 200) {
            line = device_line(r.body);
            thinking = thinking_model(r.body);
            model = active_model_path(r.body);
        }
        ui->post([self, text = QString::fromStdString(line.value_or("Unknown (the service did not say)")), thinking,
                  model] {
            self->_device_label->setText(text);
            // Only a definite true shows the row; false and an empty value compare unequal to it
            // and hide the row.
            self->_thinking_row->setVisible(thinking == std::optional<bool>(true));
            // A request of another program (POST /api/model/select, an OpenAI-style "model") may
            // have switched the model since the row last asked.
            if (model) self->_model_row->follow(paths::path_from_utf8(*model));
        });
    }).detach();
}

}  // namespace brightwick::gui
