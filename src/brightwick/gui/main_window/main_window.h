// BrightwickApp: the desktop client's main window. It owns one object per screen (the local
// service's control, the conversations with the chat screen and the history sidebar, the Settings
// tab, the knowledge-base tab), shows the title bar (brand and the service's indicator) and hosts
// the screens in its tabs. Each screen keeps its state and logic in a class without widgets and
// builds its own widgets; they reach each other only through the named calls and signals the
// window connects (see the constructor).
//
// UI thread only. Workers the screens start receive copies of what they need and hand results
// back through the window's dispatcher, which drops them once the window is gone.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/llm/hooks.h"

#include <QWidget>

#include <memory>

class QCloseEvent;
class QLabel;
class QTabWidget;

namespace brightwick::gui {

class ChatScreen;
class Conversations;
class HistorySidebar;
class KnowledgeBase;
class KnowledgeBaseTab;
class ServiceControl;
class SettingsTab;
class SettingsValues;
class UiDispatcher;

class BrightwickApp : public QWidget {
    Q_OBJECT

public:
    // The process-wide settings.
    BrightwickApp();
    // Given settings (tests run the window on a free port or with other switches), and the hooks
    // the embedded service's models are loaded with (tests script their replies; none by default).
    explicit BrightwickApp(config::Settings settings, std::shared_ptr<const llm::engine::Hooks> model_hooks = nullptr);
    ~BrightwickApp() override;

    // Tab titles, in the order the tab view shows them.
    static const QString kChatTab;
    static const QString kSettingsTab;
    static const QString kRagTab;

    const config::Settings& settings() const;

    // The screens.
    ServiceControl& service() { return *_service; }
    Conversations& conversations() { return *_conversations; }
    ChatScreen& chat() { return *_chat; }
    HistorySidebar& history() { return *_history; }
    SettingsValues& settings_values() { return *_settings_values; }
    SettingsTab& settings_tab() { return *_settings_tab; }
    // Null when the knowledge base is disabled.
    KnowledgeBase* knowledge_base() { return _knowledge_base; }
    KnowledgeBaseTab* knowledge_base_tab() { return _knowledge_base_tab; }

    // Whether the model file was found at start-up.
    bool model_ok() const { return _model_ok; }

    // Loads the model as soon as the service runs (the window opened after the first launch's
    // download or choice of a model file, when the user is about to write).
    void preload_model_when_ready();

    // The window's own widgets: the tab view "tabs" and the title bar "titleBar" with the brand
    // "brandLabel", its icon "brandImage" (absent when the icon is not usable) and the service's
    // indicator "serverStatus".

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool _check_model();
    void _build_ui();
    void _show_model_error();
    void _on_close();
    // The screens' signals to the other screens' calls.
    void _connect_screens();
    // Ctrl+N a new chat, Ctrl+F the history's search box, Ctrl+Shift+C copies the last reply.
    void _bind_shortcuts();

    // Hands worker results to this window's UI thread; dropped once the window is gone.
    std::shared_ptr<UiDispatcher> _ui;
    bool _model_ok = false;
    std::unique_ptr<Conversations> _conversations;
    // The screens are QObject children of the window.
    ServiceControl* _service = nullptr;
    SettingsValues* _settings_values = nullptr;
    ChatScreen* _chat = nullptr;
    HistorySidebar* _history = nullptr;
    SettingsTab* _settings_tab = nullptr;
    KnowledgeBase* _knowledge_base = nullptr;
    KnowledgeBaseTab* _knowledge_base_tab = nullptr;

    QTabWidget* _tabs = nullptr;
    QWidget* _title_bar = nullptr;
    QLabel* _brand_label = nullptr;     // the brand web address
    QLabel* _brand_image = nullptr;     // its icon, left of it; null when the icon is not usable
    QLabel* _status_indicator = nullptr;
};

}  // namespace brightwick::gui
