/*
 * Runs the dialogs and controller calls behind a page's fund actions as coroutines. An invokable
 * looks the fund up among the displayed ones where it needs one, then hands the flow to _run,
 * which reports failures. A flow copies what it needs, asks through the port, awaits the
 * controller and ends with a snack bar. Page and flows object can both vanish during a wait, so
 * the guards are tested after each wait that is followed by more work on them.
 */
#include "features/watchlist/actions/watchlist_action_flows.h"

#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "features/common/page_flow.h"
#include "features/watchlist/actions/fund_action_rules.h"
#include "features/watchlist/watchlist_page_link.h"
#include "features/watchlist/watchlist_page_model.h"

#include <QVariantMap>

namespace varnelo {

// Each kind is the resource URL of the QML file for that dialog and goes into a UiRequest as its
// first member.
const QString WatchlistActionFlows::kActionMenuKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/actions/FundActionMenu.qml");
const QString WatchlistActionFlows::kMoveDialogKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/actions/MoveToGroupDialog.qml");
const QString WatchlistActionFlows::kMemoDialogKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/editors/FundMemoDialog.qml");
const QString WatchlistActionFlows::kReminderDialogKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/editors/FundReminderDialog.qml");

namespace {

QString _qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The move dialog: the candidates by display name, the first one chosen at the start; the accepted
// value is the chosen candidate's index.
UiRequest _moveDialog(const QString& title, const QString& message, const JsonList& candidates) {
    // The names must keep the order of the candidates, since the answer comes back as a position.
    // That also keeps two groups with the same display name apart.
    QVariantList names;
    for (const Json& group : candidates) {
        names.push_back(_qtext(groupDisplayName(group)));
    }
    return {WatchlistActionFlows::kMoveDialogKind,
            {{QStringLiteral("title"), title},
             {QStringLiteral("message"), message},
             {QStringLiteral("label"), QStringLiteral("目标分组")},
             {QStringLiteral("options"), names},
             {QStringLiteral("confirmText"), QStringLiteral("确认移动")}}};
}

// The chosen candidate of an accepted move dialog; none when it was cancelled.
std::optional<Json> _chosenCandidate(const UiResult& result, const JsonList& candidates) {
    if (!result.accepted) {
        return std::nullopt;
    }
    bool isIndex = false;
    // The value is a QVariant, so it may not convert to a number at all. With three candidates, 0
    // to 2 choose a group, while -1, 3 or a value that does not convert count as no choice.
    const int index = result.value.toInt(&isIndex);
    if (!isIndex || index < 0 || index >= static_cast<int>(candidates.size())) {
        return std::nullopt;
    }
    return candidates[static_cast<std::size_t>(index)];
}

// The call is taken by value, so its strings live in this coroutine's frame while the controller
// works. The controller is only referenced and has to outlive the wait. A failure is not caught
// here: it passes to the awaiting batch and ends it.
QCoro::Task<> _runRemovalCall(VarneloController& controller, FundRemovalCall call) {
    using Kind = FundRemovalCall::Kind;
    switch (call.kind) {
    case Kind::removeFromGroup: {
        auto removing = controller.removeFundFromGroup(call.code, call.argument);
        co_await std::move(removing);
        break;
    }
    case Kind::deleteHolding: {
        auto deleting = controller.deleteHolding(call.code, call.argument);
        co_await std::move(deleting);
        break;
    }
    case Kind::removeFromAll: {
        auto removing = controller.removeFundFromAll(call.code);
        co_await std::move(removing);
        break;
    }
    }
}

} // namespace

WatchlistActionFlows::WatchlistActionFlows(WatchlistPageModel& page, WatchlistPageLink& link,
                                           VarneloController& controller, UiPort& port,
                                           SnackBarService& snackBars, QObject* parent)
    : QObject(parent)
    , page_(&page)
    , link_(link)
    , controller_(controller)
    , port_(port)
    , snackBars_(snackBars) {}

WatchlistActionFlows::~WatchlistActionFlows() = default;

// Returns a copy, because the flow that receives it goes on across waits during which the page may
// replace its displayed funds. With the page gone or the code not displayed, the result is empty
// and the calling invokable starts nothing.
std::optional<FundSummary> WatchlistActionFlows::_displayedFund(const QString& code) const {
    if (!page_) {
        return std::nullopt;
    }
    const std::string wanted = code.toStdString();
    for (const FundSummary& fund : page_->displayedFunds()) {
        if (fund.code() == wanted) {
            return fund;
        }
    }
    return std::nullopt;
}

// Couples a flow to the page and to a description of the failed action. The message callback holds
// a QPointer instead of a bare this, since it may be called after the flows object was destroyed;
// the message is then dropped.
void WatchlistActionFlows::_run(QCoro::Task<> flow, const char* description) {
    // A controller failure ends the flow with its own message (no prefix).
    runPageFlow(page_.data(), std::move(flow), QString::fromUtf8(description),
                [self = QPointer<WatchlistActionFlows>(this)](const QString& message) {
                    if (self) {
                        self->snackBars_.show(message);
                    }
                });
}

void WatchlistActionFlows::showFundActions(const QString& code) {
    if (std::optional<FundSummary> fund = _displayedFund(code)) {
        _run(fundActions(std::move(*fund)), "基金操作失败");
    }
}

void WatchlistActionFlows::moveSelectedFunds() {
    _run(moveSelected(), "批量移动基金失败");
}

void WatchlistActionFlows::deleteSelectedFunds() {
    _run(deleteSelected(), "批量删除基金失败");
}

void WatchlistActionFlows::editFundMemo(const QString& code) {
    if (std::optional<FundSummary> fund = _displayedFund(code)) {
        _run(editMemo(std::move(*fund)), "保存基金备注失败");
    }
}

void WatchlistActionFlows::editFundReminder(const QString& code, const QString& kind) {
    if (std::optional<FundSummary> fund = _displayedFund(code)) {
        // Only the exact text "nav" selects the net-value reminder; any other text, an empty one
        // included, edits the change reminder.
        const FundReminderKind reminder =
            kind == QLatin1String("nav") ? FundReminderKind::nav : FundReminderKind::change;
        _run(editReminder(std::move(*fund), reminder), "保存基金提醒失败");
    }
}

// The fund is a by-value parameter so that the coroutine frame owns it for the whole flow. The
// sub-flows take it over by move, which works because only one branch runs and the fund is not
// used after it.
QCoro::Task<> WatchlistActionFlows::fundActions(FundSummary fund) {
    QPointer<WatchlistActionFlows> self(this);
    QPointer<WatchlistPageModel> page = page_;
    if (!page) {
        co_return;
    }
    // Scope and group are read before the menu opens and passed on to the sub-flows. If the shared
    // selection changes while the menu is up, the chosen action still applies to the group the
    // user opened it in.
    const std::string scope = link_.sharedScope();
    const std::string groupId = link_.selectedGroupId();
    std::vector<std::string> related;
    // Without a state the list stays empty, and a later delete confirmation then uses the wording
    // that names no groups.
    if (const auto state = controller_.state()) {
        related = controller_.relatedGroupNamesForFund(*state, fund.code());
    }
    const bool canMove = scope == "all" || scope == "group";
    UiRequest menu{kActionMenuKind,
                   {{QStringLiteral("fundName"), _qtext(fund.name())},
                    {QStringLiteral("fundCode"), _qtext(fund.code())},
                    {QStringLiteral("canMove"), canMove}}};
    auto asking = port_.request(std::move(menu));
    const UiResult chosen = co_await std::move(asking);
    // self has to be tested first: once the object is destroyed, its members must not be read. The
    // local page pointer is a copy in the frame and can be tested either way.
    if (!self || !page || !chosen.accepted) {
        co_return;
    }
    // A text that matches no branch ends the flow without a message. The move is checked against
    // canMove again, so an answer of "moveGroup" does nothing in a scope such as "holding".
    const QString action = chosen.value.toString();
    if (action == QLatin1String("addHolding")) {
        emit holdingEditRequested(_qtext(fund.code()), scope == "group" ? _qtext(groupId) : QString());
    } else if (action == QLatin1String("editMemo")) {
        auto editing = editMemo(std::move(fund));
        co_await std::move(editing);
    } else if (action == QLatin1String("moveGroup") && canMove) {
        auto moving = _moveOne(std::move(fund), scope, groupId);
        co_await std::move(moving);
    } else if (action == QLatin1String("deleteFund")) {
        auto deleting = _deleteOne(std::move(fund), scope, groupId, std::move(related));
        co_await std::move(deleting);
    }
}

QCoro::Task<> WatchlistActionFlows::_moveOne(FundSummary fund, std::string scope, std::string groupId) {
    QPointer<WatchlistActionFlows> self(this);
    // Read after the menu has closed, so the groups offered are those of the state at this moment.
    // The resulting list stays in the frame, and the dialog's index is applied to this same list
    // even if the groups change meanwhile.
    const auto state = controller_.state();
    const JsonList candidates =
        moveCandidates(state ? controller_.portfolioGroups(*state) : JsonList{}, scope, groupId);
    if (candidates.empty()) {
        snackBars_.show(QStringLiteral("暂无可迁移的目标分组"));
        co_return;
    }
    const QString name = _qtext(fund.name());
    auto asking = port_.request(
        _moveDialog(QStringLiteral("移动分组"),
                    QStringLiteral("请选择 ") + name + QStringLiteral(" 要移动到的分组"), candidates));
    const UiResult answer = co_await std::move(asking);
    if (!self || !self->page_) {
        co_return;
    }
    const std::optional<Json> target = _chosenCandidate(answer, candidates);
    // A cancelled dialog and an answer that is not a usable index both end here, before anything
    // was changed.
    if (!target) {
        co_return;
    }
    // The source decides both the operation and its wording. In scope "group" with id "g1" the
    // fund leaves "g1" and the text says " 移动到 "; in scope "all" there is no source, the fund is
    // added to the target, and the text says " 加入 ".
    const std::optional<std::string> source = moveSourceGroup(scope, groupId);
    auto moving = controller_.moveFundToGroup(fund.code(), source, asString(jsonField(*target, "id")));
    co_await std::move(moving);
    if (!self || !self->page_) {
        co_return;
    }
    // The name comes from the group copied out of the dialog's list, so a rename during the move
    // does not show here.
    std::string targetName = asString(jsonField(*target, "name"));
    if (targetName.empty()) {
        targetName = "目标分组";
    }
    snackBars_.show(QStringLiteral("已将 ") + name +
                    (source ? QStringLiteral(" 移动到 ") : QStringLiteral(" 加入 ")) + _qtext(targetName));
}

QCoro::Task<> WatchlistActionFlows::_deleteOne(FundSummary fund, std::string scope, std::string groupId,
                                               std::vector<std::string> relatedGroups) {
    QPointer<WatchlistActionFlows> self(this);
    const QString name = _qtext(fund.name());
    // This branch uses the scope and group captured when the menu opened, and it leaves
    // relatedGroups unused.
    if (singleDeleteRemovesFromGroup(scope, groupId)) {
        auto removing = controller_.removeFundFromGroup(fund.code(), groupId);
        co_await std::move(removing);
        if (self && self->page_) {
            snackBars_.show(QStringLiteral("已从分组移除 ") + name);
        }
        co_return;
    }
    QString message;
    // The group names were collected before the menu opened. Groups "A" and "B" are listed as
    // "A、B", and the same list picks the closing message, so both texts agree even if the state
    // changes in between.
    if (relatedGroups.empty()) {
        message = QStringLiteral("这会把 ") + name + QStringLiteral(" 从全部中删除。");
    } else {
        QStringList names;
        for (const std::string& group : relatedGroups) {
            names.push_back(_qtext(group));
        }
        message = QStringLiteral("这会把 ") + name + QStringLiteral(" 从全部删除，并同时从以下分组移除：") +
                  names.join(QStringLiteral("、"));
    }
    auto asking = port_.request(UiRequest::confirm(QStringLiteral("确认删除基金"), message,
                                                   QStringLiteral("确认删除"), QStringLiteral("取消"), true));
    const UiResult answer = co_await std::move(asking);
    // Being accepted is not enough: the value must also convert to true, so a confirmation
    // answered with false deletes nothing.
    if (!self || !self->page_ || !answer.accepted || !answer.value.toBool()) {
        co_return;
    }
    auto removing = controller_.removeFundFromAll(fund.code());
    co_await std::move(removing);
    if (self && self->page_) {
        snackBars_.show((relatedGroups.empty() ? QStringLiteral("已从全部删除 ")
                                               : QStringLiteral("已从全部及相关分组删除 ")) +
                        name);
    }
}

QCoro::Task<> WatchlistActionFlows::moveSelected() {
    QPointer<WatchlistActionFlows> self(this);
    if (!page_) {
        co_return;
    }
    // A copy of the selection, taken before the dialog opens. Selecting or clearing rows during
    // the waits changes neither the funds that are moved nor the count in the messages.
    const std::vector<std::string> codes = page_->selectedCodes().values();
    if (codes.empty()) {
        co_return;
    }
    const std::string scope = page_->scope().toStdString();
    const std::string groupId = page_->groupId().toStdString();
    const auto state = controller_.state();
    const JsonList candidates =
        moveCandidates(state ? controller_.portfolioGroups(*state) : JsonList{}, scope, groupId);
    if (candidates.empty()) {
        snackBars_.show(QStringLiteral("暂无可用的目标分组"));
        co_return;
    }
    const QString count = QString::number(codes.size());
    auto asking = port_.request(
        _moveDialog(QStringLiteral("移动所选基金"),
                    QStringLiteral("将 ") + count + QStringLiteral(" 只基金移动或加入目标分组"), candidates));
    const UiResult answer = co_await std::move(asking);
    if (!self || !self->page_) {
        co_return;
    }
    const std::optional<Json> target = _chosenCandidate(answer, candidates);
    if (!target) {
        co_return;
    }
    // Source and target are settled once, so every fund of the batch takes the same route.
    const std::optional<std::string> source = moveSourceGroup(scope, groupId);
    const std::string targetId = asString(jsonField(*target, "id"));
    // One after another; a failure stops the batch with the selection kept.
    for (const std::string& code : codes) {
        auto moving = controller_.moveFundToGroup(code, source, targetId);
        co_await std::move(moving);
        // If the page goes away in mid-batch, the funds moved so far stay moved, the remaining
        // ones are not touched, and no message appears.
        if (!self || !self->page_) {
            co_return;
        }
    }
    // The mode can have been left during the waits. Toggling without this test would then switch
    // it on again.
    if (page_->isSelectionMode()) {
        page_->toggleSelectionMode();
    }
    snackBars_.show(QStringLiteral("已移动 ") + count + QStringLiteral(" 只基金"));
}

QCoro::Task<> WatchlistActionFlows::deleteSelected() {
    QPointer<WatchlistActionFlows> self(this);
    if (!page_) {
        co_return;
    }
    // The codes, and below them the scope and group id, are fixed before the confirmation, so the
    // deletion covers what its text described.
    const std::vector<std::string> codes = page_->selectedCodes().values();
    if (codes.empty()) {
        co_return;
    }
    const std::string scope = page_->scope().toStdString();
    const std::string groupId = page_->groupId().toStdString();
    auto asking = port_.request(UiRequest::confirm(QStringLiteral("删除所选基金"),
                                                   _qtext(batchDeleteMessage(scope, codes.size())),
                                                   QStringLiteral("确认删除"), QStringLiteral("取消"), true));
    const UiResult answer = co_await std::move(asking);
    if (!self || !self->page_ || !answer.accepted || !answer.value.toBool()) {
        co_return;
    }
    // The state is read once: what the calls below publish does not change the plan.
    const std::shared_ptr<const VarneloDataState> state = controller_.state();
    for (const std::string& code : codes) {
        // The plan for one code is made just before its calls run, and the returned vector lives
        // until the inner loop ends, waits included. A code with no planned calls is passed over.
        for (const FundRemovalCall& call : batchRemovalCalls(scope, groupId, code, state.get())) {
            auto removing = _runRemovalCall(controller_, call);
            co_await std::move(removing);
            // Returning here leaves both loops. A code with two holdings can therefore end with
            // only the first one deleted.
            if (!self || !self->page_) {
                co_return;
            }
        }
    }
    if (page_->isSelectionMode()) {
        page_->toggleSelectionMode();
    }
    // Counts the selected codes, not the calls: two funds held on both platforms take four calls,
    // and the text says 2.
    snackBars_.show(QStringLiteral("已处理 ") + QString::number(codes.size()) + QStringLiteral(" 只基金"));
}

QCoro::Task<> WatchlistActionFlows::editMemo(FundSummary fund) {
    QPointer<WatchlistActionFlows> self(this);
    // The prefill comes from the fund as it was when the flow began, not from a fresh look at the
    // state.
    const QString current = _qtext(asString(jsonField(fund.raw(), "memo")));
    auto asking = port_.request(UiRequest{kMemoDialogKind, {{QStringLiteral("text"), current}}});
    const UiResult answer = co_await std::move(asking);
    if (!self || !self->page_ || !answer.accepted) {
        co_return;
    }
    // The limit applies before trimming, so blanks at the start use up part of it, and trimming
    // can only shorten the result further. A memo of blanks alone is saved as an empty text.
    const QString memo = FundMemoDraft::limitedText(answer.value.toString()).trimmed();
    auto saving = controller_.updateFundMemo(fund.code(), memo.toStdString());
    co_await std::move(saving);
    if (!self || !self->page_) {
        co_return;
    }
    QString message;
    // The state is fetched anew after the save, so that a message published by the save can be
    // shown. A missing or blank message gives way to the fixed text.
    if (const auto state = controller_.state(); state && state->lastSyncMessage) {
        message = _qtext(*state->lastSyncMessage);
    }
    snackBars_.show(message.trimmed().isEmpty() ? QStringLiteral("备注已保存") : message);
}

QCoro::Task<> WatchlistActionFlows::editReminder(FundSummary fund, FundReminderKind kind) {
    QPointer<WatchlistActionFlows> self(this);
    // Both stored figures are read although only one is edited, because the controller's update
    // takes the pair and the other figure has to go back with it.
    const std::optional<double> changeRange =
        finiteNumber(asDouble(jsonField(fund.raw(), "reminderChangeRange")));
    const std::optional<double> navTarget =
        finiteNumber(asDouble(jsonField(fund.raw(), "reminderNavTarget")));
    const bool change = kind == FundReminderKind::change;
    UiRequest dialog{
        kReminderDialogKind,
        {{QStringLiteral("title"), change ? QStringLiteral("修改涨跌提醒") : QStringLiteral("修改净值提醒")},
         {QStringLiteral("text"), _qtext(fundReminderPrefill(change ? changeRange : navTarget, kind))},
         {QStringLiteral("placeholder"),
          change ? QStringLiteral("输入涨跌幅，例如 2.00") : QStringLiteral("输入净值，例如 1.2345")},
         {QStringLiteral("suffix"), change ? QStringLiteral("%") : QString()}}};
    auto asking = port_.request(std::move(dialog));
    const UiResult answer = co_await std::move(asking);
    if (!self || !self->page_ || !answer.accepted) {
        co_return;
    }
    const std::string typed = answer.value.toString().toStdString();
    const FundReminderInput input = readFundReminderInput(typed);
    // An entry that cannot be used ends the flow with an error text, and neither figure is
    // written. A blank entry is valid and passes this test without a value.
    if (!input.valid) {
        snackBars_.show(fundReminderInputError(typed, kind));
        co_return;
    }
    // The edited kind takes the typed value, the other keeps the one read above. With 2.0 and 1.5
    // stored, typing 1.6 for "nav" sends 2.0 and 1.6; a blank entry sends 2.0 and no value.
    auto saving = controller_.updateFundReminder(fund.code(), change ? input.value : changeRange,
                                                 change ? navTarget : input.value);
    const bool uploaded = co_await std::move(saving);
    if (!self || !self->page_) {
        co_return;
    }
    // False is not treated as a failure: it only selects the text about local storage and a later
    // upload. Real failures arrive as exceptions and never get to this line.
    snackBars_.show(uploaded ? QStringLiteral("基金提醒已保存并上传到云端")
                             : QStringLiteral("基金提醒已保存本地，等待自动重试上传"));
}

} // namespace varnelo
