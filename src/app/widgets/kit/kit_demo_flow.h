#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

class SnackBarService;
class UiPort;

// The kit page's sample flow, written the way screen flows are: ask through the UI port, re-check
// after each wait that the page still stands, report through the snack bar.
class KitDemoFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created with the kit page")
    Q_PROPERTY(QString groupName READ groupName NOTIFY groupNameChanged)

public:
    // `port` and `snackBars` must outlive the flow.
    KitDemoFlow(UiPort& port, SnackBarService& snackBars, QObject* parent = nullptr);

    QString groupName() const { return groupName_; }

    // Confirm, then ask for the new name; a blank name is refused with a snack bar.
    QCoro::Task<> rename();
    Q_INVOKABLE void startRename();

signals:
    void groupNameChanged();

private:
    UiPort& port_;
    SnackBarService& snackBars_;
    QString groupName_ = QStringLiteral("示例分组");
};

} // namespace varnelo
