// The one way work reaches the UI thread of a window. A worker holds the dispatcher (a
// shared_ptr), never the window: once the window is gone, whatever the worker posts is dropped,
// and calls already queued die with the window (Qt removes an object's pending events when it is
// destroyed). The UI thread schedules its own later work through it too (the health polls, the
// 50 ms poll of the reply pieces), so everything that runs on the UI thread later is dropped in
// the same way. Thread-safe.
#pragma once

#include <chrono>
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

    // Runs `fn` on the target's thread `delay` from now, unless the target has gone by then. UI
    // thread only.
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) const;

    // Drops everything posted from now on. UI thread, from the target's destructor.
    void detach();

private:
    explicit UiDispatcher(QObject* target) : _target(target) {}

    mutable std::mutex _mutex;
    QObject* _target;
};

}  // namespace brightwick::gui
