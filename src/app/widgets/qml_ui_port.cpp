/*
 * Turns dialogs and pages into awaitable requests. _open stores a promise under a new id, signals
 * the QML host and waits; finish() looks up the id, removes the entry and fulfils the promise,
 * which lets the flow go on. Progress dialogs have no answer to wait for: a handle owned by the
 * caller updates and closes them. The id ties each signal to its later call.
 */
#include "app/widgets/qml_ui_port.h"

#include "core/log/log.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QJSValue>
#include <QPointer>
#include <QPromise>

namespace varnelo {

// Reaches the port through a QPointer: a flow may hold its handle past the port's end (shutdown).
class QmlUiPort::Progress final : public UiProgress {
public:
    Progress(QmlUiPort& port, int id)
        : port_(&port)
        , id_(id) {}
    // Dropping the handle closes the dialog, so a flow that leaves early does not leave it on
    // screen.
    ~Progress() override { close(); }

    void setText(const QString& text) override {
        if (port_) {
            port_->_setProgressText(id_, text);
        }
    }
    void close() override {
        if (port_) {
            port_->_closeProgress(id_);
            // Makes a second close(), such as the destructor's after an explicit one, do nothing.
            port_.clear();
        }
    }

private:
    QPointer<QmlUiPort> port_;
    int id_;
};

QmlUiPort::QmlUiPort(QObject* parent)
    : QObject(parent) {}

QmlUiPort::~QmlUiPort() {
    // A flow still waiting resumes with "dismissed" instead of hanging for ever.
    for (auto& [id, promise] : pending_) {
        promise->addResult(UiResult::dismissed());
        promise->finish();
    }
    pending_.clear();
    arguments_.clear();
}

QCoro::Task<UiResult> QmlUiPort::request(UiRequest request) {
    return _open(false, std::move(request));
}

QCoro::Task<UiResult> QmlUiPort::pushPage(UiRequest page) {
    return _open(true, std::move(page));
}

QCoro::Task<UiResult> QmlUiPort::_open(bool page, UiRequest request) {
    const QMetaMethod signal =
        page ? QMetaMethod::fromSignal(&QmlUiPort::pageOpened) : QMetaMethod::fromSignal(&QmlUiPort::opened);
    // Without a listener nobody would call finish(), and the flow would wait for ever.
    if (!isSignalConnected(signal)) {
        logWarning(LogName::app, page ? "页面无法打开：界面尚未就绪" : "对话框无法打开：界面尚未就绪");
        co_return UiResult::dismissed();
    }
    const int id = ++nextId_;
    auto promise = std::make_shared<QPromise<UiResult>>();
    promise->start();
    QFuture<UiResult> future = promise->future();
    // Registered before the signal goes out: a host that answers from inside its handler must
    // already find the id. The future was taken earlier, so it still holds the result after
    // finish() has removed the entry.
    pending_.emplace(id, promise);
    arguments_.emplace(id, request.arguments);
    emit openCountChanged();
    if (page) {
        emit pageOpened(id, request.kind, request.arguments);
    } else {
        emit opened(id, request.kind, request.arguments);
    }
    UiResult result = co_await future;
    co_return result;
}

std::unique_ptr<UiProgress> QmlUiPort::showProgress(const QString& text) {
    const int id = ++nextId_;
    if (!isSignalConnected(QMetaMethod::fromSignal(&QmlUiPort::progressOpened))) {
        logWarning(LogName::app, "进度对话框无法打开：界面尚未就绪");
    }
    // Counted even when no host listens; the entry goes when the handle closes.
    progress_.insert(id);
    emit progressCountChanged();
    emit progressOpened(id, text);
    return std::make_unique<Progress>(*this, id);
}

void QmlUiPort::_setProgressText(int id, const QString& text) {
    if (progress_.contains(id)) {
        emit progressTextChanged(id, text);
    }
}

void QmlUiPort::_closeProgress(int id) {
    // Only the call that really removes the id emits the signals, so the host is told once.
    if (progress_.erase(id) > 0) {
        emit progressClosed(id);
        emit progressCountChanged();
    }
}

void QmlUiPort::finish(int id, bool accepted, const QVariant& value) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    // This copy keeps the promise alive after the erase. With the entry gone before the result is
    // set, a repeated finish() for the same id returns at the lookup above.
    const std::shared_ptr<QPromise<UiResult>> promise = found->second;
    pending_.erase(found);
    arguments_.erase(id);
    // A JavaScript object or array from the dialog arrives wrapped as a QJSValue; flows read plain
    // maps and lists.
    const QVariant plain =
        value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
    promise->addResult(accepted ? UiResult::accept(plain) : UiResult::dismissed());
    promise->finish();
    emit openCountChanged();
}

void QmlUiPort::bindDialog(int id, QObject* dialog) {
    const auto found = arguments_.find(id);
    if (found == arguments_.end()) {
        return;
    }
    for (const QVariant& value : std::as_const(found->second)) {
        // Checks the type's flag first, so plain values such as texts and numbers are passed over.
        if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
            bindDialogObject(value.value<QObject*>(), dialog);
        }
    }
}

void QmlUiPort::dismissAll() {
    // The ids are copied first because finish() erases from pending_, which would invalidate an
    // iterator of a loop over the map.
    std::vector<int> ids;
    for (const auto& entry : pending_) {
        ids.push_back(entry.first);
    }
    for (const int id : ids) {
        // If the host answers this signal with its own finish(), that answer counts and the call
        // below finds nothing to do.
        emit closed(id);
        finish(id, false);
    }
}

} // namespace varnelo
