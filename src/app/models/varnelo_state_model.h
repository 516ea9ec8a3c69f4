#pragma once

#include "app/models/fund_list_model.h"
#include "app/models/group_list_model.h"
#include "app/models/portfolio_row_list_model.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/sync/supabase_auth_service.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace varnelo {

class ScreenSelectionState;
class VarneloController;

// The controller as QML sees it: what screens show outside the business collections as properties
// with change signals, the collections as keyed list models that change in place, and the account
// and sync operations. Publications are taken in synchronously; an operation called from QML
// starts on a later turn (a QML handler of a publication may call one while the controller is
// still publishing) and ends with operationFinished, a failure carrying its Chinese text.
// Screen issues add their view models beside this one, over the same controller.
class VarneloStateModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app scope")
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY sessionChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY sessionChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY sessionChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(QString overlayText READ overlayText NOTIFY stateChanged)
    Q_PROPERTY(bool syncingFromCloud READ syncingFromCloud NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastSyncAt READ lastSyncAt NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastRefreshAt READ lastRefreshAt NOTIFY stateChanged)
    Q_PROPERTY(QString refreshWindow READ refreshWindow NOTIFY stateChanged)
    Q_PROPERTY(bool manualSyncRunning READ manualSyncRunning NOTIFY flagsChanged)
    Q_PROPERTY(bool pendingRetry READ pendingRetry NOTIFY flagsChanged)
    Q_PROPERTY(varnelo::FundListModel* funds READ funds CONSTANT)
    Q_PROPERTY(varnelo::PortfolioRowListModel* portfolioRows READ portfolioRows CONSTANT)
    Q_PROPERTY(varnelo::GroupListModel* groups READ groups CONSTANT)

public:
    VarneloStateModel(VarneloController& controller, ScreenSelectionState& selection,
                      QObject* parent = nullptr);
    ~VarneloStateModel() override;

    bool loading() const { return state_ == nullptr; }
    bool signedIn() const { return session_.isSignedIn; }
    QString userId() const;
    QString userEmail() const;
    QString statusText() const;
    QString overlayText() const;
    bool syncingFromCloud() const;
    QDateTime lastSyncAt() const;
    QDateTime lastRefreshAt() const;
    QString refreshWindow() const;
    bool manualSyncRunning() const { return manualSyncRunning_; }
    bool pendingRetry() const { return pendingRetry_; }
    FundListModel* funds() const { return funds_; }
    // Nothing on screen reads the rows at the start (the holding page builds its own): they are
    // made at their first read and kept current from then on.
    PortfolioRowListModel* portfolioRows();
    GroupListModel* groups() const { return groups_; }
    // The state shown now; null while loading.
    const std::shared_ptr<const VarneloDataState>& shownState() const { return state_; }

    // A new session value (the scope forwards every one).
    void setSession(const AppSessionState& session);

    // ---- Operations (each ends with operationFinished(name, ok, failureText)).
    Q_INVOKABLE void sendOtp(const QString& email);
    Q_INVOKABLE void verifyOtp(const QString& email, const QString& code);
    Q_INVOKABLE void signInWithUsername(const QString& identifier, const QString& password);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void pushLocalToRemote();
    Q_INVOKABLE void pullRemoteToLocal();

signals:
    void stateChanged();
    void sessionChanged();
    void flagsChanged();
    void operationFinished(const QString& operation, bool ok, const QString& failureText);

private:
    void _onState(std::shared_ptr<const VarneloDataState> state);
    void _updatePortfolioRows();
    void _updateFlags();
    // Starts `start()` on a later turn and reports its end.
    void _startLater(const QString& operation, std::function<QCoro::Task<>()> start);
    static QCoro::Task<> _finish(QPointer<VarneloStateModel> self, QString operation, QCoro::Task<> running);

    VarneloController& controller_;
    ScreenSelectionState& selection_;
    std::shared_ptr<const VarneloDataState> state_;
    AppSessionState session_ = AppSessionState::signedOut();
    FundListModel* funds_;
    PortfolioRowListModel* portfolioRows_;
    GroupListModel* groups_;
    // What the portfolio rows were last built from.
    std::shared_ptr<const VarneloDataState> rowsBuiltFrom_;
    QString rowsScope_;
    bool portfolioRowsRead_ = false;
    bool manualSyncRunning_ = false;
    bool pendingRetry_ = false;
};

} // namespace varnelo
