/*
 * Runs a rename dialogue as a coroutine: confirm, ask for the text, check it, then store it and
 * report. rename() hands the coroutine copies and a guarded callback, so the steps after a wait do
 * not rely on the object still being there.
 */
#include "app/widgets/kit/kit_demo_flow.h"

#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/async/detach.h"

#include <QPointer>

namespace varnelo {

namespace {

// The flow runs outside the object so a page closed during a wait is seen through the guard
// instead of through a dangling `this`.
QCoro::Task<> _renameKitGroup(QPointer<KitDemoFlow> flow, UiPort* port, SnackBarService* snackBars,
                              QString current, std::function<void(QString)> apply) {
    const UiResult confirmed = co_await port->request(
        UiRequest::confirm(QStringLiteral("修改名称"), QStringLiteral("要修改“%1”的名称吗？").arg(current),
                           QStringLiteral("修改")));
    // The guard is null once the object has been destroyed during the wait; the flow then ends
    // silently, as it does when the user declines.
    if (!flow || !confirmed.accepted) {
        co_return;
    }
    const UiResult typed = co_await port->request(UiRequest::textInput(
        QStringLiteral("分组名称"), QStringLiteral("新的名称"), current, QStringLiteral("输入名称"), 20));
    if (!flow || !typed.accepted) {
        co_return;
    }
    // Trimmed before the check, so a name of nothing but spaces counts as empty.
    const QString name = typed.value.toString().trimmed();
    if (name.isEmpty()) {
        snackBars->show(QStringLiteral("名称不能为空"));
        co_return;
    }
    apply(name);
    snackBars->show(QStringLiteral("已改名为“%1”").arg(name));
}

} // namespace

KitDemoFlow::KitDemoFlow(UiPort& port, SnackBarService& snackBars, QObject* parent)
    : QObject(parent)
    , port_(port)
    , snackBars_(snackBars) {}

QCoro::Task<> KitDemoFlow::rename() {
    QPointer<KitDemoFlow> self(this);
    // Captures the guard rather than `this`. An unchanged name emits no signal, though the flow
    // still reports success.
    std::function<void(QString)> apply = [self](QString name) {
        if (self && name != self->groupName_) {
            self->groupName_ = std::move(name);
            emit self->groupNameChanged();
        }
    };
    return _renameKitGroup(self, &port_, &snackBars_, groupName_, std::move(apply));
}

void KitDemoFlow::startRename() {
    detach(rename(), "示例改名失败");
}

} // namespace varnelo
