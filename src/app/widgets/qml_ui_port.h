#pragma once

#include "app/widgets/ui_port.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>

template <typename T>
class QPromise;

namespace varnelo {

// The UI port of the running app: each request goes to the QML host (UiPortHost), which opens the
// dialog or sheet of its kind and reports how it ended with `finish`. Requests still open when the
// port goes away, or made while no host listens, end dismissed.
class QmlUiPort : public QObject, public UiPort {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the app scope")
    Q_PROPERTY(int openCount READ openCount NOTIFY openCountChanged)

public:
    explicit QmlUiPort(QObject* parent = nullptr);
    ~QmlUiPort() override;

    QCoro::Task<UiResult> request(UiRequest request) override;

    int openCount() const { return static_cast<int>(pending_.size()); }

    // Called by the host when the dialog of request `id` has closed.
    Q_INVOKABLE void finish(int id, bool accepted, const QVariant& value = {});
    // Dismisses every open request (the host closes their dialogs).
    Q_INVOKABLE void dismissAll();

signals:
    // The host opens `kind` with `arguments` and later calls finish(id, ...).
    void opened(int id, const QString& kind, const QVariantMap& arguments);
    // The host closes the dialog of a request ended from C++.
    void closed(int id);
    void openCountChanged();

private:
    int nextId_ = 0;
    std::map<int, std::shared_ptr<QPromise<UiResult>>> pending_;
};

} // namespace varnelo
