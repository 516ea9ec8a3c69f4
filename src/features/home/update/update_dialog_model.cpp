/*
 * Turns an update state into fixed dialog texts and a button rule, then shows them through the UI
 * port. showUpdateDialog owns the model for as long as the request is pending, and QML calls
 * upgrade() on it.
 */
#include "features/home/update/update_dialog_model.h"

#include "app/widgets/ui_port.h"

#include <QVariantMap>

#include <memory>

namespace varnelo {

const QString UpdateDialogModel::kDialogKind =
    QStringLiteral("qrc:/Varnelo/features/home/update/UpdateDialog.qml");

UpdateDialogModel::UpdateDialogModel(const AppUpdateState& state, LinkOpener openLink, QObject* parent)
    : QObject(parent)
    , forced_(state.forceUpgrade)
    , link_(state.apkUrl.value_or(std::string()))
    , openLink_(std::move(openLink)) {
    // Trimming drops the trailing space that a missing version number would leave.
    title_ =
        (QStringLiteral("发现新版本 ") + QString::fromStdString(state.latestVersion.value_or(std::string())))
            .trimmed();
    currentVersionText_ = QStringLiteral("当前版本 ") + QString::fromStdString(state.currentVersion);
    for (const std::string& note : state.releaseNotes) {
        noteLines_.append(QStringLiteral("- ") + QString::fromStdString(note));
    }
    if (noteLines_.isEmpty()) {
        noteLines_.append(QStringLiteral("- ") + QString::fromUtf8(kDefaultNote.data(), kDefaultNote.size()));
    }
}

bool UpdateDialogModel::upgrade() {
    if (link_.empty() || !openLink_) {
        // The link is tried before forced_ is looked at, so a forced update still opens it but
        // gets false and keeps the dialog.
        return false;
    }
    // A link that did not open leaves the dialog as it is.
    return openLink_(link_) && !forced_;
}

// The state is taken by value because a coroutine may outlive its caller's arguments.
QCoro::Task<> showUpdateDialog(UiPort& port, AppUpdateState state, UpdateDialogModel::LinkOpener openLink) {
    DialogOwned<UpdateDialogModel> model(new UpdateDialogModel(state, std::move(openLink)));
    // Passed as a plain QObject pointer, which QML can read properties from and call.
    UiRequest request{UpdateDialogModel::kDialogKind,
                      {{QStringLiteral("update"), QVariant::fromValue<QObject*>(model.get())}}};
    if (state.forceUpgrade) {
        request = request.withoutDismiss();
    }
    auto answer = port.request(std::move(request));
    co_await std::move(answer);
}

} // namespace varnelo
