/*
 * Opens the holding editor and the holding dialog, and builds the editor's model for the route
 * page. The invokable openers normalise their text arguments and detach a coroutine, while other
 * flows can await the same coroutines directly. Each dialog flow owns its model for as long as the
 * UI request is pending, whereas the page model belongs to its page. The holding dialog can end
 * with a request to edit, in which case its flow releases that model, runs an optional preparation
 * step and continues into the editor flow. Sign-in requests from editor models are forwarded
 * through this object's own signal.
 */
#include "features/holding/holding_editors.h"

#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/async/detach.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "features/holding/holding_dialog_model.h"
#include "features/holding/holding_edit_model.h"

#include <QPointer>

#include <memory>

namespace varnelo {

const QString HoldingEditors::kEditDialogKind =
    QStringLiteral("qrc:/Varnelo/features/holding/HoldingEditDialog.qml");
const QString HoldingEditors::kHoldingDialogKind =
    QStringLiteral("qrc:/Varnelo/features/holding/HoldingDialog.qml");

namespace {

// Turns blank text into "no platform" and trims the rest: "  " gives nullopt and " alipay " gives
// "alipay".
std::optional<std::string> _holdingPlatformArgument(const QString& platform) {
    const std::string text = platform.trimmed().toStdString();
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// A missing key and a null value both give nullopt. Other values are converted to text without
// trimming, so blanks reach the model as they are.
std::optional<std::string> _routeText(const QVariantMap& arguments, const char* key) {
    const QVariant value = arguments.value(QString::fromLatin1(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

} // namespace

HoldingEditors::HoldingEditors(VarneloController& controller, Clock& clock, SnackBarService& snackBars,
                               UiPort& port, QObject* parent)
    : QObject(parent)
    , controller_(controller)
    , clock_(clock)
    , snackBars_(snackBars)
    , port_(port) {}

HoldingEditors::~HoldingEditors() = default;

void HoldingEditors::openEditDialog(const QString& code, const QString& platform) {
    detach(editDialogFlow(code.trimmed().toStdString(), _holdingPlatformArgument(platform)), "持仓编辑失败");
}

void HoldingEditors::openHoldingDialog(const QString& code, const QString& platform) {
    detach(holdingDialogFlow(code.trimmed().toStdString(), _holdingPlatformArgument(platform)),
           "持仓管理失败");
}

// The page becomes the QObject parent and deletes the model with itself. A route without a code
// yields an empty code instead of failing here.
HoldingEditModel* HoldingEditors::createEditPageModel(QObject* page, const QVariantMap& routeArguments) {
    HoldingEditArguments arguments{.code = _routeText(routeArguments, "code").value_or(""),
                                   .platform = _routeText(routeArguments, "platform"),
                                   .groupId = _routeText(routeArguments, "groupId"),
                                   .asDialog = false};
    auto* model = new HoldingEditModel(controller_, clock_, snackBars_, port_, std::move(arguments), page);
    connect(model, &HoldingEditModel::signInRequested, this, &HoldingEditors::signInRequested);
    return model;
}

QCoro::Task<> HoldingEditors::editDialogFlow(std::string code, std::optional<std::string> platform,
                                             std::optional<std::string> groupId) {
    // The owner lives in the coroutine frame, so the model stays alive across the co_await below
    // and is released when the flow ends.
    DialogOwned<HoldingEditModel> model(
        new HoldingEditModel(controller_, clock_, snackBars_, port_,
                             HoldingEditArguments{.code = std::move(code),
                                                  .platform = std::move(platform),
                                                  .groupId = std::move(groupId),
                                                  .asDialog = true}));
    connect(model.get(), &HoldingEditModel::signInRequested, this, &HoldingEditors::signInRequested);
    UiRequest dialog{kEditDialogKind,
                     {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}}};
    auto asking = port_.request(std::move(dialog));
    co_await std::move(asking);
}

QCoro::Task<> HoldingEditors::holdingDialogFlow(std::string code, std::optional<std::string> platform,
                                                EditorPreparation prepareEditor) {
    QPointer<HoldingEditors> self(this);
    const auto state = controller_.state();
    const FundSummary* fund = state ? state->fundsByCode->find(code) : nullptr;
    // A state that is not there yet and an unknown code end the same way, with a message and no
    // dialog.
    if (fund == nullptr) {
        snackBars_.show(QStringLiteral("未找到该基金"));
        co_return;
    }
    DialogOwned<HoldingDialogModel> model(
        new HoldingDialogModel(controller_, clock_, snackBars_, port_, *fund, platform));
    UiRequest dialog{kHoldingDialogKind,
                     {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}}};
    auto asking = port_.request(std::move(dialog));
    const UiResult result = co_await std::move(asking);
    // self is tested first because this object may have been destroyed while the dialog was open.
    // Only an accepted result carrying "editHolding" leads on to the editor; any other way of
    // closing ends the flow.
    if (!self || !result.accepted || result.value.toString() != QLatin1String("editHolding")) {
        co_return;
    }
    // Must be read before the reset below destroys the model. It is the dialog's own platform,
    // which matters when the caller passed none.
    const std::string dialogPlatform = model->platform().toStdString();
    model.reset();
    // With no preparation given, the editor opens straight away. The function is a by-value
    // parameter, so it and its captures stay alive in this frame while its task is awaited.
    if (prepareEditor) {
        auto preparing = prepareEditor();
        const bool proceed = co_await std::move(preparing);
        // The second suspension needs its own self check, since the earlier one says nothing about
        // what happened during the preparation.
        if (!proceed || !self) {
            co_return;
        }
    }
    auto editing = self->editDialogFlow(std::move(code), dialogPlatform);
    co_await std::move(editing);
}

} // namespace varnelo
