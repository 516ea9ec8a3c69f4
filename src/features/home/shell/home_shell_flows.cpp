/*
 * Runs the home shell's menus and group dialogs as coroutines: each flow builds a request, waits
 * on the UI port for the answer and applies it to the shell or the controller. The group menu
 * leads on to the create and manage dialogs. Objects can be destroyed during a wait, so the flows
 * hold guarded pointers and test them, together with _shellStands, before they touch the shell
 * afterwards. Saving groups runs as a detached task beside the open dialog and shares only the
 * guarded draft with it.
 */
#include "features/home/shell/home_shell_flows.h"

#include "app/app/screen_selection_state.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "features/home/shell/home_shell_model.h"
#include "features/home/shell/manage_groups_draft.h"

#include <QVariantMap>

#include <algorithm>

namespace varnelo {

const QString HomeShellFlows::kMenuSheetKind =
    QStringLiteral("qrc:/Varnelo/features/home/shell/ShellMenuSheet.qml");
const QString HomeShellFlows::kManageDialogKind =
    QStringLiteral("qrc:/Varnelo/features/home/shell/ManageGroupsDialog.qml");

namespace {

QVariantMap _menuOption(const QString& value, const QString& title, const QString& subtitle, bool selected,
                        const QString& icon) {
    return {{QStringLiteral("value"), value},
            {QStringLiteral("title"), title},
            {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("selected"), selected},
            {QStringLiteral("icon"), icon}};
}

QString _groupIdText(const Json& group) {
    return QString::fromStdString(asString(jsonField(group, "id")));
}

QString _failureMessage(const AppException& failure, const char* fallback) {
    const QString message = QString::fromUtf8(failure.what());
    // The message is trimmed only for the test, so a text of blanks gives the fallback and any
    // other text is shown unchanged.
    return message.trimmed().isEmpty() ? QString::fromUtf8(fallback) : message;
}

} // namespace

HomeShellFlows::HomeShellFlows(HomeShellModel& shell, VarneloController& controller, UiPort& port,
                               SnackBarService& snackBars, Clock& clock, QObject* parent)
    : QObject(parent)
    , shell_(&shell)
    , controller_(controller)
    , port_(port)
    , snackBars_(snackBars)
    , clock_(clock) {}

HomeShellFlows::~HomeShellFlows() = default;

QCoro::Task<> HomeShellFlows::openHoldingMenu() {
    // The guard turns null if this object is destroyed during the wait, so after a co_await
    // members are reached through it and not through this.
    QPointer<HomeShellFlows> self(this);
    if (!_shellStands()) {
        co_return;
    }
    if (!controller_.isSignedIn()) {
        shell_->switchTab(HomeShellModel::HoldingTab);
        co_return;
    }
    const auto state = controller_.state();
    // The counts are taken before the wait and from one state, so the three rows agree with each
    // other. Without a state they show 0.
    auto countText = [&](const char* scope) {
        const std::size_t count =
            state ? controller_.buildDisplayPortfolioRowsForScope(*state, scope).size() : 0;
        return QStringLiteral("%1 只基金").arg(count);
    };
    const QString current = shell_->holdingScope();
    QVariantList options{
        _menuOption(QStringLiteral("holding"), QStringLiteral("持仓（汇总）"), countText("holding"),
                    current == QLatin1String("holding"), QStringLiteral("pie-chart")),
        _menuOption(QStringLiteral("tiantian"), QStringLiteral("天天基金"), countText("tiantian"),
                    current == QLatin1String("tiantian"), QStringLiteral("wallet")),
        _menuOption(QStringLiteral("alipay"), QStringLiteral("支付宝"), countText("alipay"),
                    current == QLatin1String("alipay"), QStringLiteral("wallet")),
    };
    UiRequest sheet{kMenuSheetKind,
                    {{QStringLiteral("heading"), QStringLiteral("选择持仓平台")},
                     {QStringLiteral("iconName"), QStringLiteral("pie-chart")},
                     {QStringLiteral("maxHeightFraction"), 0.58},
                     {QStringLiteral("options"), options}}};
    auto asking = port_.request(std::move(sheet));
    const UiResult chosen = co_await std::move(asking);
    // The order matters: self has to be tested before _shellStands is called through it.
    if (!self || !self->_shellStands() || !chosen.accepted) {
        co_return;
    }
    const QString scope = chosen.value.toString();
    // A dismissed menu or an empty answer leaves both the tab and the scope as they were.
    if (scope.isEmpty()) {
        co_return;
    }
    self->shell_->switchToHoldingTab();
    self->shell_->applyHoldingScope(scope);
}

QCoro::Task<> HomeShellFlows::openGroupMenu() {
    QPointer<HomeShellFlows> self(this);
    if (!_shellStands()) {
        co_return;
    }
    const auto state = controller_.state();
    if (!state || !controller_.isSignedIn()) {
        shell_->switchTab(HomeShellModel::GroupsTab);
        co_return;
    }
    const JsonList groups = controller_.portfolioGroups(*state);
    const QString selectedId = shell_->selection().groupSelection();
    const QString scope = shell_->selection().groupScope();
    // The row for all funds carries an empty value, which is why an empty answer below selects the
    // scope "all".
    QVariantList options{_menuOption(QString(), QStringLiteral("全部"), QStringLiteral("只看非持仓基金"),
                                     scope == QLatin1String("all"), QStringLiteral("layers"))};
    for (const Json& group : groups) {
        QString title = QString::fromStdString(std::string(trimText(asString(jsonField(group, "name")))));
        if (title.isEmpty()) {
            title = QStringLiteral("未命名分组");
        }
        const QString id = _groupIdText(group);
        // Both the scope and the id have to match, so a group id still held in the selection marks
        // no row while the scope is "all".
        options.push_back(_menuOption(id, title, QStringLiteral("远端同步分组"),
                                      scope == QLatin1String("group") && selectedId == id,
                                      QStringLiteral("folder")));
    }
    UiRequest sheet{kMenuSheetKind,
                    {{QStringLiteral("heading"), QStringLiteral("选择分组")},
                     {QStringLiteral("iconName"), QStringLiteral("folder")},
                     {QStringLiteral("showGroupActions"), true},
                     {QStringLiteral("maxHeightFraction"), 0.62},
                     {QStringLiteral("options"), options}}};
    auto asking = port_.request(std::move(sheet));
    const UiResult chosen = co_await std::move(asking);
    if (!self || !self->_shellStands() || !chosen.accepted) {
        co_return;
    }
    const QString result = chosen.value.toString();
    // The tab changes before the answer is examined, so cancelling the create dialog still leaves
    // the user on the favorites tab.
    self->shell_->switchToFavoritesTab();
    if (result == QLatin1String("__create__")) {
        auto creating = self->showCreateGroupDialog();
        const std::optional<QString> id = co_await std::move(creating);
        // Creating a group involves further waits, so the guard and the shell are tested again
        // before the new group is selected.
        if (id && self && self->_shellStands()) {
            self->shell_->applyFavoriteScope(QStringLiteral("group"), *id);
        }
    } else if (result == QLatin1String("__manage__")) {
        // The state read when the menu opened is passed on, so the draft starts from the same
        // groups the menu listed.
        auto managing = self->showManageGroupsDialog(state);
        co_await std::move(managing);
    } else if (!result.isEmpty()) {
        self->shell_->applyFavoriteScope(QStringLiteral("group"), result);
    } else {
        self->shell_->applyFavoriteScope(QStringLiteral("all"));
    }
}

QCoro::Task<std::optional<QString>> HomeShellFlows::showCreateGroupDialog() {
    QPointer<HomeShellFlows> self(this);
    UiRequest dialog = UiRequest::textInput(QStringLiteral("新建分组"), QString(), QString(),
                                            QStringLiteral("输入分组名称"));
    dialog.arguments.insert(QStringLiteral("confirmText"), QStringLiteral("保存"));
    dialog.arguments.insert(QStringLiteral("cancelText"), QStringLiteral("取消"));
    auto asking = port_.request(std::move(dialog));
    const UiResult typed = co_await std::move(asking);
    if (!self || !typed.accepted) {
        co_return std::nullopt;
    }
    // Trimming comes before the empty test, so a name made of blanks creates nothing.
    const std::string name = typed.value.toString().trimmed().toStdString();
    if (name.empty()) {
        co_return std::nullopt;
    }
    std::optional<std::string> id;
    try {
        auto creating = self->controller_.createPortfolioGroup(name);
        id = co_await std::move(creating);
    } catch (const InvalidArgumentException& failure) {
        if (self && self->_shellStands()) {
            self->snackBars_.show(_failureMessage(failure, "新建分组失败"));
        }
        co_return std::nullopt;
    }
    if (!id) {
        co_return std::nullopt;
    }
    co_return QString::fromStdString(*id);
}

QCoro::Task<> HomeShellFlows::showManageGroupsDialog(std::shared_ptr<const VarneloDataState> state) {
    QPointer<HomeShellFlows> self(this);
    if (!state) {
        co_return;
    }
    // The draft is a local of this coroutine and so outlasts the wait for the dialog, which
    // receives only a plain pointer to it.
    DialogOwned<ManageGroupsDraft> draft(
        new ManageGroupsDraft(controller_.portfolioGroups(*state), clock_, port_));
    QPointer<ManageGroupsDraft> draftGuard(draft.get());
    // With this as the context object, Qt drops the connection when either the draft or the flows
    // object is destroyed.
    QObject::connect(draft.get(), &ManageGroupsDraft::saveRequested, this, [this, draftGuard] {
        if (!draftGuard) {
            return;
        }
        ManageGroupsDraft* working = draftGuard.data();
        // The flag is set before the save starts, and both the refused path and the common path
        // below have to clear it, or the draft would stay marked as saving.
        working->setSaving(true);
        QPointer<HomeShellFlows> flows(this);
        // The lambda captures nothing and takes its data as parameters, because parameters are
        // copied into the coroutine frame. Captures would live in the closure, which is gone once
        // this slot returns, while the save is still waiting.
        auto saving = [](QPointer<HomeShellFlows> flows, QPointer<ManageGroupsDraft> draft,
                         JsonList groups) -> QCoro::Task<> {
            std::exception_ptr other;
            try {
                auto saved = flows->controller_.savePortfolioGroups(groups);
                co_await std::move(saved);
            } catch (const InvalidArgumentException& failure) {
                // A refused save returns without closing the draft, so the user keeps the edits
                // and can try again.
                if (draft) {
                    draft->setSaving(false);
                }
                if (flows && flows->_shellStands()) {
                    flows->snackBars_.show(_failureMessage(failure, "分组保存失败"));
                }
                co_return;
            } catch (...) {
                // Any other exception is held back until the saving flag is cleared, then thrown
                // on to the detached task.
                other = std::current_exception();
            }
            if (draft) {
                draft->setSaving(false);
            }
            if (other) {
                std::rethrow_exception(other);
            }
            if (!flows || !flows->_shellStands()) {
                co_return;
            }
            ScreenSelectionState& selection = flows->shell_->selection();
            if (selection.groupScope() == QLatin1String("group")) {
                const QString selected = selection.groupSelection();
                // If the save removed the group being shown, the view falls back to "all". With B
                // selected and only A and C saved, no id matches and the scope changes.
                const bool kept = std::any_of(groups.begin(), groups.end(), [&selected](const Json& group) {
                    return _groupIdText(group) == selected;
                });
                if (!kept) {
                    flows->shell_->applyFavoriteScope(QStringLiteral("all"));
                }
            }
            // A draft that is gone means the dialog has already ended, so there is nothing to
            // close and no confirmation is shown.
            if (draft) {
                draft->close();
                flows->snackBars_.show(QStringLiteral("分组管理已保存"));
            }
        };
        // The list is passed by value, so the save and the check for the selected group use the
        // groups as they stood at this request, whatever is edited meanwhile.
        detach(saving(flows, draftGuard, working->groups()), "分组保存失败");
    });
    UiRequest dialog{kManageDialogKind,
                     {{QStringLiteral("draft"), QVariant::fromValue<QObject*>(draft.get())}}};
    auto asking = port_.request(std::move(dialog));
    // The answer is ignored because saving goes through the signal; the wait keeps the draft alive
    // until the dialog ends.
    co_await std::move(asking);
}

} // namespace varnelo
