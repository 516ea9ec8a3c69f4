#include "app/widgets/qml_ui_port.h"

#include "core/log/log.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

namespace varnelo {

QmlUiPort::QmlUiPort(QObject* parent)
    : QObject(parent) {}

QmlUiPort::~QmlUiPort() {
    // A flow still waiting resumes with "dismissed" instead of hanging for ever.
    for (auto& [id, promise] : pending_) {
        promise->addResult(UiResult::dismissed());
        promise->finish();
    }
    pending_.clear();
}

QCoro::Task<UiResult> QmlUiPort::request(UiRequest request) {
    if (isSignalConnected(QMetaMethod::fromSignal(&QmlUiPort::opened)) == false) {
        logWarning(LogName::app, "对话框无法打开：界面尚未就绪");
        co_return UiResult::dismissed();
    }
    const int id = ++nextId_;
    auto promise = std::make_shared<QPromise<UiResult>>();
    promise->start();
    QFuture<UiResult> future = promise->future();
    pending_.emplace(id, promise);
    emit openCountChanged();
    emit opened(id, request.kind, request.arguments);
    UiResult result = co_await future;
    co_return result;
}

void QmlUiPort::finish(int id, bool accepted, const QVariant& value) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    const std::shared_ptr<QPromise<UiResult>> promise = found->second;
    pending_.erase(found);
    promise->addResult(accepted ? UiResult::accept(value) : UiResult::dismissed());
    promise->finish();
    emit openCountChanged();
}

void QmlUiPort::dismissAll() {
    std::vector<int> ids;
    for (const auto& entry : pending_) {
        ids.push_back(entry.first);
    }
    for (const int id : ids) {
        emit closed(id);
        finish(id, false);
    }
}

} // namespace varnelo
