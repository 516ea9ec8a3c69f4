#pragma once

#include "app/state/app_update_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <string>
#include <string_view>

namespace varnelo {

class UiPort;

// The update dialog's texts and its buttons' rule, shared by the shell's automatic prompt and the
// profile page's version card. A forced update has one button ("立即升级") and cannot be closed:
// the dialog stays after the link opened, so an outdated install cannot be used past it.
class UpdateDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that shows the update dialog")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString currentVersionText READ currentVersionText CONSTANT)
    Q_PROPERTY(QStringList noteLines READ noteLines CONSTANT)
    Q_PROPERTY(bool forced READ isForced CONSTANT)

public:
    // The dialog of this QML file, opened through the UI port with the model as "update".
    static const QString kDialogKind;
    static constexpr std::string_view kDefaultNote = "本次版本包含若干体验优化与问题修复";

    // Opens a download link in the browser; true when it was opened.
    using LinkOpener = std::function<bool(std::string_view link)>;

    UpdateDialogModel(const AppUpdateState& state, LinkOpener openLink, QObject* parent = nullptr);

    QString title() const { return title_; }
    QString currentVersionText() const { return currentVersionText_; }
    // One line per release note ("- " and the note), or the default note when there is none.
    QStringList noteLines() const { return noteLines_; }
    bool isForced() const { return forced_; }

    // "立即升级": opens the download link (nothing without one). True when the dialog closes now:
    // the link opened and the update is not forced.
    Q_INVOKABLE bool upgrade();

private:
    QString title_;
    QString currentVersionText_;
    QStringList noteLines_;
    bool forced_ = false;
    std::string link_;
    LinkOpener openLink_;
};

// Shows the update dialog of `state` through the port and completes when it is closed (or when the
// port closes it). A forced dialog ends only with the port.
QCoro::Task<> showUpdateDialog(UiPort& port, AppUpdateState state, UpdateDialogModel::LinkOpener openLink);

} // namespace varnelo
