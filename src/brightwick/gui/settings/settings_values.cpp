/*
 * Copies the start-up settings into text variables for the tab's entries, turning numbers into
 * decimal text, and keeps the flags and the thinking value as constants.
 */
#include "brightwick/gui/settings/settings_values.h"

#include "brightwick/core/number_text.h"
#include "brightwick/gui/common/text_var.h"

namespace brightwick::gui {

SettingsValues::SettingsValues(const config::Settings& settings, QObject* parent)
    : QObject(parent), _openai_compat_enabled(settings.openai_compat_enabled), _rag_enabled(settings.rag_enabled),
      _thinking(settings.thinking) {
    // The one starting value that does not come from the settings.
    _system_var = new TextVar(QStringLiteral("You are an intelligent AI assistant."), this);
    _temp_var = new TextVar(QString::fromStdString(text::shortest_decimal(settings.temperature)), this);
    _max_tok_var = new TextVar(QString::number(settings.max_tokens), this);
    _ctx_var = new TextVar(QString::number(settings.n_ctx), this);
    _host_var = new TextVar(QString::fromStdString(settings.host), this);
    _port_var = new TextVar(QString::number(settings.port), this);
}

}  // namespace brightwick::gui
