#pragma once

#include "data/models/fund_models.h"
#include "features/watchlist/editors/fund_note_editors.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace varnelo {

class SnackBarService;
class UiPort;
class VarneloController;
class WatchlistPageLink;
class WatchlistPageModel;

// What a watch-list page does to one fund (the action menu, the note and reminder editors) and to
// its selection (batch move and delete). Every change goes through the controller; every flow
// stops when its page went away during a wait, and a failing controller call ends the flow with
// its message in a snack bar (a batch keeps its selection then).
//
// The action menu reads the scope and group from the shell's shared selection (the link); the
// batch flows use the page's own scope and group id.
class WatchlistActionFlows : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made with its watch-list page")

public:
    static const QString kActionMenuKind;
    static const QString kMoveDialogKind;
    static const QString kMemoDialogKind;
    static const QString kReminderDialogKind;

    // Everything must outlive the flows object, except the page, which it watches.
    WatchlistActionFlows(WatchlistPageModel& page, WatchlistPageLink& link, VarneloController& controller,
                         UiPort& port, SnackBarService& snackBars, QObject* parent = nullptr);
    ~WatchlistActionFlows() override;

    // Long press (or right click) on a displayed fund's row.
    Q_INVOKABLE void showFundActions(const QString& code);
    Q_INVOKABLE void moveSelectedFunds();
    Q_INVOKABLE void deleteSelectedFunds();
    Q_INVOKABLE void editFundMemo(const QString& code);
    // `kind` is "change" or "nav".
    Q_INVOKABLE void editFundReminder(const QString& code, const QString& kind);

    // The flows themselves; failures pass on (the invokables above catch them).
    QCoro::Task<> fundActions(FundSummary fund);
    QCoro::Task<> moveSelected();
    QCoro::Task<> deleteSelected();
    QCoro::Task<> editMemo(FundSummary fund);
    QCoro::Task<> editReminder(FundSummary fund, FundReminderKind kind);

signals:
    // "编辑持仓": the holding editor opens as a dialog for the fund, with the selected group id in
    // the scope "group" (empty otherwise) and no platform. The menu does not wait for it.
    void holdingEditRequested(const QString& code, const QString& groupId);

private:
    std::optional<FundSummary> _displayedFund(const QString& code) const;
    void _run(QCoro::Task<> flow, const char* description);
    QCoro::Task<> _moveOne(FundSummary fund, std::string scope, std::string groupId);
    QCoro::Task<> _deleteOne(FundSummary fund, std::string scope, std::string groupId,
                             std::vector<std::string> relatedGroups);

    QPointer<WatchlistPageModel> page_;
    WatchlistPageLink& link_;
    VarneloController& controller_;
    UiPort& port_;
    SnackBarService& snackBars_;
};

} // namespace varnelo
