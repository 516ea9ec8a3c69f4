#pragma once

#include "app/widgets/ui_port.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <set>

template <typename T>
class QPromise;

namespace varnelo {

// The UI port of the running app: each request goes to the QML host (UiPortHost), which opens the
// dialog, sheet or page of its kind and reports how it ended with `finish`. Requests still open when
// the port goes away, or made while no host listens, end dismissed. Dialogs, pages and progress
// dialogs share one id sequence.
class QmlUiPort : public QObject, public UiPort {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the app scope")
    Q_PROPERTY(int openCount READ openCount NOTIFY openCountChanged)
    Q_PROPERTY(int progressCount READ progressCount NOTIFY progressCountChanged)

public:
    explicit QmlUiPort(QObject* parent = nullptr);
    ~QmlUiPort() override;

    QCoro::Task<UiResult> request(UiRequest request) override;
    QCoro::Task<UiResult> pushPage(UiRequest page) override;
    std::unique_ptr<UiProgress> showProgress(const QString& text) override;

    // Dialogs and pages waiting for their answer.
    int openCount() const { return static_cast<int>(pending_.size()); }
    // Progress dialogs open.
    int progressCount() const { return static_cast<int>(progress_.size()); }

    // Called by the host when the dialog of request `id` has closed. A JavaScript object or array
    // `value` reaches the flow as a QVariantMap or QVariantList.
    Q_INVOKABLE void finish(int id, bool accepted, const QVariant& value = {});
    // Dismisses every open request (the host closes their dialogs).
    Q_INVOKABLE void dismissAll();
    // Called by the host when it has made the dialog or page of request `id`: the objects among the
    // request's arguments are let go of after it (see releaseDialogObject).
    Q_INVOKABLE void bindDialog(int id, QObject* dialog);

signals:
    // The host opens `kind` with `arguments` and later calls finish(id, ...).
    void opened(int id, const QString& kind, const QVariantMap& arguments);
    // The host pushes the page `url` with `arguments` and later calls finish(id, ...).
    void pageOpened(int id, const QString& url, const QVariantMap& arguments);
    // The host closes the dialog or page of a request ended from C++.
    void closed(int id);
    void progressOpened(int id, const QString& text);
    void progressTextChanged(int id, const QString& text);
    void progressClosed(int id);
    void openCountChanged();
    void progressCountChanged();

private:
    class Progress;

    QCoro::Task<UiResult> _open(bool page, UiRequest request);
    void _setProgressText(int id, const QString& text);
    void _closeProgress(int id);

    int nextId_ = 0;
    std::map<int, std::shared_ptr<QPromise<UiResult>>> pending_;
    // The arguments of each open request, for bindDialog.
    std::map<int, QVariantMap> arguments_;
    std::set<int> progress_;
};

} // namespace varnelo
