// Hands work from background threads to the UI thread of one window. A worker holds the
// dispatcher (a shared_ptr), never the window: once the window is gone, whatever the worker posts
// is dropped, and calls already queued die with the window (Qt removes an object's pending
// events when it is destroyed). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace brightwick::gui {

class UiDispatcher {
public:
    // `target` lives on the UI thread; the window creates its dispatcher in its constructor.
    static std::shared_ptr<UiDispatcher> create(QObject* target);

    // Runs `fn` on the target's thread, unless the target has gone. Any thread; never blocks on
    // the UI thread.
    void post(std::function<void()> fn) const;

    // Drops everything posted from now on. UI thread, from the target's destructor.
    void detach();

private:
    explicit UiDispatcher(QObject* target) : target_(target) {}

    mutable std::mutex mutex_;
    QObject* target_;
};

}  // namespace brightwick::gui
