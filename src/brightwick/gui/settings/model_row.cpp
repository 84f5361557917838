/*
 * Runs the choice of the model: a combo box of model files, a button that adds one, and a line of
 * details about the active file. Requests, file inspection and copying run on detached threads,
 * which leave the widgets alone and post their results through the UiDispatcher. `refresh`,
 * `choose` and `follow` lead to `show_active`, which sets `_active_file`, the name that picks and
 * late results are compared with. `build_choice` and `build_details` must both run first, since
 * the widgets are used without a check, except for the combo box in `follow`.
 */
#include "brightwick/gui/settings/model_row.h"

#include "brightwick/gui/common/file_dialogs.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/first_launch/download_progress.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"

#include <nlohmann/json.hpp>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <thread>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A switch waits for the reply under way, if any, to finish.
constexpr auto kSelectLimit = 10min;
constexpr auto kStatusLimit = 5s;
// With the one-second pause between tries, 60 attempts make 59 pauses, so a service that refuses
// at once is asked for about a minute.
constexpr int kStatusAttempts = 60;

QString file_name_of(const fs::path& path) { return QString::fromStdString(paths::utf8_path(path.filename())); }

// The details line of a model file, or why it cannot be described.
std::string details_of(const fs::path& path) {
    try {
        return model_summary(llm::inspect_model_file(path));
    } catch (const std::exception& e) {
        return paths::utf8_path(path.filename()) + " \u2014 " + e.what();
    }
}

// The service's answer as a sentence: its detail, or the status.
std::string failure_text(const http::Response& r) {
    // Takes the connection's own text first, then a `detail` that is text, then the status, so an
    // HTML page with status 500 gives "HTTP 500".
    if (!r.answered()) return r.error;
    try {
        const auto body = nlohmann::json::parse(r.body);
        if (body.is_object() && body.contains("detail") && body["detail"].is_string())
            return body["detail"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    return "HTTP " + std::to_string(r.status);
}

}  // namespace

std::string model_summary(const llm::ModelFileInfo& info) {
    std::string out = info.file_name + " \u2014 " + _fmt(info.size_bytes);
    // Empty texts and zero counts are left out together with their separator.
    if (!info.architecture.empty()) out += " \u00b7 " + info.architecture;
    if (info.parameter_count > 0) out += " \u00b7 " + llm::parameter_count_text(info.parameter_count) + " parameters";
    if (!info.quantisation.empty()) out += " \u00b7 " + info.quantisation;
    if (info.context_length > 0) out += " \u00b7 context " + std::to_string(info.context_length);
    return out;
}

ModelRow::ModelRow(const std::string& base_url, std::shared_ptr<UiDispatcher> ui, QObject* parent)
    : QObject(parent), _base_url(base_url), _ui(std::move(ui)) {}

QWidget* ModelRow::build_choice(QWidget* parent) {
    auto* frame = new QWidget(parent);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    _model_combo = new QComboBox(frame);
    _model_combo->setObjectName(QStringLiteral("modelChoice"));
    _model_combo->setMinimumHeight(32);
    _add_model_btn = new QPushButton(QStringLiteral("Add model file\u2026"), frame);
    _add_model_btn->setObjectName(QStringLiteral("addModel"));
    _add_model_btn->setFixedWidth(150);
    row->addWidget(_model_combo, 1);
    row->addWidget(_add_model_btn);
    // `activated` fires only when the user picks an entry, so refilling the list in `fill_combo`
    // does not start a switch. Picking the active model again does nothing.
    connect(_model_combo, &QComboBox::activated, this, [this](int index) {
        const QString name = _model_combo->itemText(index);
        if (name != _active_file) choose(name);
    });
    connect(_add_model_btn, &QPushButton::clicked, this, [this] {
        const QString file = choose_open_file(_add_model_btn->window(), QStringLiteral("Add a model file"),
                                              QStringLiteral("GGUF models (*.gguf)"));
        if (!file.isEmpty()) add_model_file(fs::path(file.toStdU16String()));
    });
    return frame;
}

QLabel* ModelRow::build_details(QWidget* parent) {
    _model_details = new QLabel(parent);
    _model_details->setObjectName(QStringLiteral("modelDetails"));
    _model_details->setFont(theme::font(theme::Family::Default, 10));
    theme::set_text_color(_model_details, theme::kSecondaryText);
    _model_details->setWordWrap(true);
    return _model_details;
}

void ModelRow::fill_combo(const QString& selected) {
    _model_combo->clear();
    for (const fs::path& file : models::list_model_files(paths::get_app_data_dir())) _model_combo->addItem(file_name_of(file));
    int index = _model_combo->findText(selected);
    if (index < 0 && !selected.isEmpty()) {
        // The active model lies outside the models folder (MODEL_FILE with a full path).
        _model_combo->insertItem(0, selected);
        index = 0;
    }
    // Adding to an empty combo box selects the first entry by itself, so the index is set last.
    // With an empty `selected` it is -1, which shows no entry instead of a model that is not in
    // use.
    _model_combo->setCurrentIndex(index);
}

void ModelRow::show_active(const fs::path& path) {
    _active_file = file_name_of(path);
    fill_combo(_active_file);
    _model_details->setText(QStringLiteral("Reading the model file\u2026"));
    std::thread([ui = _ui, self = this, path] {
        const std::string details = details_of(path);
        ui->post([self, path, text = QString::fromStdString(details)] {
            // Drops a late result: if the active model changed from a.gguf to b.gguf while a.gguf
            // was being read, its name no longer matches `_active_file`.
            if (file_name_of(path) == self->_active_file) self->_model_details->setText(text);
        });
    }).detach();
}

void ModelRow::refresh() { refresh(kStatusAttempts); }

void ModelRow::refresh(int attempts) {
    fill_combo(_active_file);
    std::thread([ui = _ui, base_url = _base_url, self = this, attempts] {
        const http::Response r = http::get(base_url, "/api/status", kStatusLimit);
        // Only a missing answer is retried; an answer with any status ends the waiting. The count
        // drops by one with each try, so the tries come to an end.
        if (!r.answered() && attempts > 1) {
            // The service is still starting.
            ui->post([ui, self, attempts] { ui->post_after(1s, [self, attempts] { self->refresh(attempts - 1); }); });
            return;
        }
        std::optional<fs::path> active;
        try {
            const auto body = nlohmann::json::parse(r.body);
            // `value` throws when the body is not an object and gives null when the member is
            // absent. Both leave `active` empty, as does the empty body after the last failed try.
            if (r.status == 200 && body.value("model_path", nlohmann::json()).is_string())
                active = paths::path_from_utf8(body["model_path"].get<std::string>());
        } catch (const nlohmann::json::exception&) {
        }
        ui->post([self, active] {
            if (active)
                self->show_active(*active);
            else
                self->_model_details->setText(QStringLiteral("No model in use."));
        });
    }).detach();
}

void ModelRow::follow(const fs::path& active) {
    // `choose` disables the combo box while a switch runs, so a report that still names the old
    // model cannot replace the "Switching to" line.
    if (!_model_combo || !_model_combo->isEnabled()) return;
    if (file_name_of(active) != _active_file) show_active(active);
}

// Locks both controls until the worker has posted its result, so the row starts no second switch
// meanwhile.
void ModelRow::choose(const QString& file_name) {
    _model_combo->setEnabled(false);
    _add_model_btn->setEnabled(false);
    _model_details->setText(QStringLiteral("Switching to %1\u2026").arg(file_name));
    std::thread([ui = _ui, base_url = _base_url, self = this, name = file_name.toStdString()] {
        const http::Response r =
            http::post_json(base_url, "/api/model/select", nlohmann::json{{"model", name}}.dump(), kSelectLimit);
        std::optional<fs::path> active;
        std::string failure;
        if (r.status == 200) {
            try {
                // `active` is set before the choice is written. If writing fails, both `active`
                // and `failure` are set: the service has switched, so the row shows the new model
                // and then the message.
                active = paths::path_from_utf8(nlohmann::json::parse(r.body).at("model_path").get<std::string>());
                // Remembered for the next start.
                models::write_model_choice(paths::utf8_path(active->filename()), paths::get_app_data_dir());
            } catch (const std::exception& e) {
                failure = e.what();
            }
        } else {
            failure = failure_text(r);
        }
        ui->post([self, active, failure] {
            self->_model_combo->setEnabled(true);
            self->_add_model_btn->setEnabled(true);
            if (active) self->show_active(*active);
            if (!failure.empty()) {
                // The combo box may still show the user's pick, so it is set back to the active
                // file. The message box comes last because it blocks until it is closed.
                self->fill_combo(self->_active_file);
                self->refresh();
                QMessageBox::critical(self->_model_combo->window(), QStringLiteral("Model"),
                                      QStringLiteral("The model could not be switched: %1").arg(QString::fromStdString(failure)));
            }
        });
    }).detach();
}

void ModelRow::add_model_file(const fs::path& file) {
    _add_model_btn->setEnabled(false);
    _model_details->setText(QStringLiteral("Checking %1\u2026").arg(file_name_of(file)));
    std::thread([ui = _ui, self = this, file] {
        std::optional<fs::path> added;
        std::string failure;
        try {
            // Called for its exceptions only: a file that cannot be read as a model is refused
            // before any copying starts.
            llm::inspect_model_file(file);
            added = models::import_model_file(file, paths::get_app_data_dir(), [&](std::uint64_t done, std::uint64_t total) {
                ui->post([self, text = QString::fromStdString("Copying " + size_label_text(done, total))] {
                    self->_model_details->setText(text);
                });
            });
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ui->post([self, added, failure] {
            self->_add_model_btn->setEnabled(true);
            if (added) {
                // Lists the new file and selects it, then goes on to the switch. `choose` disables
                // the button again and releases it once the request has ended.
                self->fill_combo(file_name_of(*added));
                self->choose(file_name_of(*added));
                return;
            }
            self->refresh();
            QMessageBox::warning(self->_add_model_btn->window(), QStringLiteral("Model"),
                                 QStringLiteral("This file cannot be used as a model: %1").arg(QString::fromStdString(failure)));
        });
    }).detach();
}

}  // namespace brightwick::gui
