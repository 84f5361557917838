#include "brightwick/gui/common/ui_dispatch.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace brightwick::gui {

std::shared_ptr<UiDispatcher> UiDispatcher::create(QObject* target) {
    return std::shared_ptr<UiDispatcher>(new UiDispatcher(target));
}

void UiDispatcher::post(std::function<void()> fn) const {
    // The lock keeps the target alive for the duration of the call: detach() runs in the target's
    // destructor and waits for it.
    std::lock_guard lock(_mutex);
    if (_target == nullptr) return;
    QMetaObject::invokeMethod(_target, std::move(fn), Qt::QueuedConnection);
}

void UiDispatcher::post_after(std::chrono::milliseconds delay, std::function<void()> fn) const {
    std::lock_guard lock(_mutex);
    if (_target == nullptr) return;
    // A timer with the target as context: it never fires once the target is destroyed.
    QTimer::singleShot(delay, _target, std::move(fn));
}

void UiDispatcher::detach() {
    std::lock_guard lock(_mutex);
    _target = nullptr;
}

}  // namespace brightwick::gui
