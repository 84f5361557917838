// The values of the Settings tab, without widgets: the generation values the next messages use
// (temperature, max tokens, custom instructions), and the service settings as they were at
// start-up. Nothing entered here is stored. The chat screen reads the generation values at each
// send. UI thread only.
#pragma once

#include "brightwick/config/settings.h"

#include <QObject>

#include <string>

namespace brightwick::gui {

class TextVar;

class SettingsValues : public QObject {
    Q_OBJECT

public:
    SettingsValues(const config::Settings& settings, QObject* parent);

    // The custom instructions (the Settings tab's box, trimmed).
    TextVar& custom_instructions() const { return *_system_var; }
    TextVar& temperature() const { return *_temp_var; }
    TextVar& max_tokens() const { return *_max_tok_var; }
    TextVar& context_length() const { return *_ctx_var; }
    TextVar& host() const { return *_host_var; }
    TextVar& port() const { return *_port_var; }
    bool openai_compat_enabled() const { return _openai_compat_enabled; }
    bool rag_enabled() const { return _rag_enabled; }
    // THINKING as the service started with it: "auto", "on" or "off".
    const std::string& thinking() const { return _thinking; }

private:
    TextVar* _system_var = nullptr;
    TextVar* _temp_var = nullptr;
    TextVar* _max_tok_var = nullptr;
    TextVar* _ctx_var = nullptr;
    TextVar* _host_var = nullptr;
    TextVar* _port_var = nullptr;
    const bool _openai_compat_enabled;
    const bool _rag_enabled;
    const std::string _thinking;
};

}  // namespace brightwick::gui
