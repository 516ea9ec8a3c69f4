#pragma once

#include "core/async/clock.h"
#include "core/async/life_flag.h"
#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/portfolio/portfolio_calculator.h"
#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/fund_detail_loader.h"
#include "features/fund_detail/top_holdings_card.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnelo {

class FundDetailSource;
class FundHistoryScreenModel;
class HoldingEditors;
class SnackBarService;
class UiPort;
class VarneloController;
struct VarneloDataState;

// The route of one detail page: "/fund/:code" with its query and the opener's fund.
struct FundDetailRoute {
    std::string code;
    // An empty group id or platform counts as none.
    std::optional<std::string> groupId;
    std::optional<std::string> platform;
    // The fund the opener already had (the ranking row's), shown until the state's or the load's.
    std::optional<FundSummary> initialFund;
};

// What a detail page works with; all of it outlives the page (the app scope owns it).
struct FundDetailPageDependencies {
    VarneloController& controller;
    FundDetailSource& source;
    Clock& clock;
    UiPort& port;
    SnackBarService& snackBars;
    HoldingEditors& holdings;
    // The session stream's newest user id; none before its first value or without a user (the page
    // then asks the controller's account service).
    std::function<std::optional<std::string>()> sessionUserId;
    // The failure the controller's state holds, if any (none: the state never fails).
    std::function<std::optional<std::string>()> stateError = {};
    // Makes the model of a pushed history screen (FundDetailScreens'); without one the page makes it
    // over its own controller, source and clock.
    std::function<FundHistoryScreenModel*(const std::string& code)> historyModel = {};
};

// One detail page ("/fund/<code>"): which of its views shows, the fund it shows and everything the
// cards read of it, the four tab indexes and the trend range, the loaders and the holding editors.
// The page keeps no business data: it rebuilds from each publication of the controller (and each
// session change) on a zero-delay timer of the clock, skipping a build whose inputs are unchanged;
// cards re-read on `displayChanged`. Made by FundDetailScreens as a child of the QML page; when
// it goes, the load generation moves and nothing loaded afterwards is written.
class FundDetailPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by scope.fundDetail.createPageModel")
    Q_PROPERTY(QString code READ code CONSTANT)
    Q_PROPERTY(QString groupId READ groupId CONSTANT)
    Q_PROPERTY(QString platform READ platform CONSTANT)
    Q_PROPERTY(ViewState viewState READ viewState NOTIFY viewStateChanged)
    // The centred text of the Failed and NotFound views.
    Q_PROPERTY(QString messageText READ messageText NOTIFY viewStateChanged)
    // The name and code of the fund shown (outside text: PlainText).
    Q_PROPERTY(QString fundName READ fundName NOTIFY displayChanged)
    Q_PROPERTY(QString fundCode READ fundCode NOTIFY displayChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY displayChanged)
    // Counts the builds that changed what the cards read; cards bind to it to re-read.
    Q_PROPERTY(int revision READ revision NOTIFY displayChanged)
    Q_PROPERTY(int primaryTabIndex READ primaryTabIndex WRITE setPrimaryTabIndex NOTIFY tabsChanged)
    Q_PROPERTY(
        int performanceTabIndex READ performanceTabIndex WRITE setPerformanceTabIndex NOTIFY tabsChanged)
    Q_PROPERTY(int insightTabIndex READ insightTabIndex WRITE setInsightTabIndex NOTIFY tabsChanged)
    Q_PROPERTY(int compareTabIndex READ compareTabIndex WRITE setCompareTabIndex NOTIFY tabsChanged)
    Q_PROPERTY(int trendRangeIndex READ trendRangeIndex WRITE setTrendRangeIndex NOTIFY trendRangeChanged)
    Q_PROPERTY(QStringList primaryTabLabels READ primaryTabLabels CONSTANT)
    Q_PROPERTY(QStringList performanceTabLabels READ performanceTabLabels CONSTANT)
    Q_PROPERTY(QStringList insightTabLabels READ insightTabLabels CONSTANT)
    Q_PROPERTY(QStringList compareTabLabels READ compareTabLabels CONSTANT)
    Q_PROPERTY(QStringList trendRangeLabels READ trendRangeLabels CONSTANT)
    // Whether the full history screen can be opened (a fund is shown; its links show disabled until then).
    Q_PROPERTY(bool historyAvailable READ historyAvailable NOTIFY displayChanged)
    // The top-holdings card (it follows the newest top-holdings load).
    Q_PROPERTY(varnelo::TopHoldingsCardModel* topHoldings READ topHoldings CONSTANT)

public:
    // What the page shows. Placeholder: no user, or the user's state is not published yet.
    enum ViewState { Placeholder, Loading, Failed, NotFound, Data };
    Q_ENUM(ViewState)

    static constexpr int kInitialTrendRangeIndex = 2;

    FundDetailPageModel(FundDetailPageDependencies dependencies, FundDetailRoute route,
                        QObject* parent = nullptr);
    ~FundDetailPageModel() override;

    QString code() const { return QString::fromStdString(route_.code); }
    QString groupId() const { return QString::fromStdString(route_.groupId.value_or(std::string())); }
    QString platform() const { return QString::fromStdString(route_.platform.value_or(std::string())); }
    const FundDetailRoute& route() const { return route_; }
    ViewState viewState() const { return viewState_; }
    QString messageText() const { return messageText_; }
    QString fundName() const;
    QString fundCode() const;
    bool signedIn() const { return signedIn_; }
    int revision() const { return revision_; }

    int primaryTabIndex() const { return primaryTabIndex_; }
    int performanceTabIndex() const { return performanceTabIndex_; }
    int insightTabIndex() const { return insightTabIndex_; }
    int compareTabIndex() const { return compareTabIndex_; }
    // A new selection acts once: the performance, insight and compare tabs start their group's
    // refresh; the same index again does nothing. Out-of-range indexes are clamped.
    void setPrimaryTabIndex(int index);
    void setPerformanceTabIndex(int index);
    void setInsightTabIndex(int index);
    void setCompareTabIndex(int index);
    int trendRangeIndex() const { return trendRangeIndex_; }
    void setTrendRangeIndex(int index);
    static QStringList primaryTabLabels();
    static QStringList performanceTabLabels();
    static QStringList insightTabLabels();
    static QStringList compareTabLabels();
    static QStringList trendRangeLabels();
    bool historyAvailable() const;

    // "编辑持仓" of the header: the holding dialog, after the sign-in check and, for a fund outside
    // "全部", adding it there. Its own "编辑持仓" runs the editor's preparation.
    Q_INVOKABLE void openHoldingDialog();
    // The holding editor as a dialog, after the same checks ("已加入全部，请添加持仓" when it added).
    Q_INVOKABLE void openHoldingEditor();
    // The full history screen of the fund shown, pushed through the UI port (once at a time).
    Q_INVOKABLE void openHistory();
    // The flow behind it (tests await it): ends when the history screen closes.
    QCoro::Task<> historyFlow();

    // The flows behind the two editors (tests await them).
    QCoro::Task<> holdingDialogFlow();
    QCoro::Task<> holdingEditorFlow();

    // ---- What the last build read; cards read these after `displayChanged`.
    // The published state of the build; null before the first data build.
    const std::shared_ptr<const VarneloDataState>& state() const { return state_; }
    // The controller's cached fund of the code, as of the build.
    const std::optional<FundSummary>& stateFund() const { return stateFund_; }
    // The detail load's answer, once it came.
    const std::optional<FundSummary>& loadedFund() const { return loadedFund_; }
    bool detailLoadEnded() const { return detailLoadEnded_; }
    // The fund shown: the route's, then the state's, then the loaded fund merged field by field.
    const std::optional<FundSummary>& displayFund() const { return displayFund_; }
    const FundSummary* displayFundPointer() const { return displayFund_ ? &*displayFund_ : nullptr; }
    // The display fund's "pingzhongdata" block (the empty map without one).
    const Json& pingzhongdata() const;
    // The fund's first row of the holdings of the page's group and platform; none when not held there.
    const std::optional<PortfolioRowModel>& portfolioRow() const { return portfolioRow_; }
    // The holding rows' scope key: the group id, else "all".
    std::string earningsScope() const;

    FundDetailLoader& loader() { return loader_; }
    Clock& clock() const { return deps_.clock; }
    VarneloController& controller() const { return deps_.controller; }
    FundDetailSource& source() const { return deps_.source; }
    UiPort& port() const { return deps_.port; }
    SnackBarService& snackBars() const { return deps_.snackBars; }

    // ---- Loads the cards own (each in its card's file). Both start when the page opens.
    // The top holdings; `force` from the "holdings" group when "detail" is older than 7 days.
    QCoro::Task<> loadTopHoldings(bool force);
    // The first history page for the preview.
    QCoro::Task<> loadHistoryPreview();
    // What the preview's load ended with (none while it runs and after a failure: the card then
    // shows the cached rows).
    const std::optional<FundHistoryPage>& historyPreviewPage() const { return historyPreviewPage_; }

    TopHoldingsCardModel* topHoldings() const { return topHoldings_; }
    // The insight chart of a tab (0 asset allocation, 1 holder structure, 2 position change, 3 scale
    // change) from the display fund, read again on each revision.
    Q_INVOKABLE varnelo::InsightChartData insightChart(int index) const;

    // Builds on the next turn of the clock (a publication, a session change, a load's end).
    void scheduleBuild();

signals:
    void viewStateChanged();
    void displayChanged();
    void tabsChanged();
    void trendRangeChanged();
    void historyPreviewChanged();

private:
    struct BuildInputs {
        std::optional<std::string> userId;
        std::optional<std::string> stateError;
        bool published = false;
        bool loading = true;
        std::uint64_t stateFund = 0;
        std::uint64_t loaded = 0;
        bool loadEnded = false;
        bool signedIn = false;
        const void* holdings = nullptr;
        const void* earnings = nullptr;
        const void* transactions = nullptr;
        const void* groups = nullptr;

        bool operator==(const BuildInputs&) const = default;
    };

    void _start();
    void _build();
    void _setView(ViewState view, QString message);
    QCoro::Task<> _runDetailLoad();
    // The editor's checks; true when it may open (signed in, the fund in "全部", the page shown).
    QCoro::Task<bool> _prepareHoldingEditor();
    QCoro::Task<bool> _ensureInAllFundPool(bool announceAdded);
    std::optional<std::string> _rowPlatform() const;
    void _runFlow(QCoro::Task<> flow, QString description);

    FundDetailPageDependencies deps_;
    FundDetailRoute route_;
    FundDetailLoader loader_;
    ViewState viewState_ = Loading;
    QString messageText_;
    bool signedIn_ = false;
    int revision_ = 0;
    int primaryTabIndex_ = 0;
    int performanceTabIndex_ = 0;
    int insightTabIndex_ = 0;
    int compareTabIndex_ = 0;
    int trendRangeIndex_ = kInitialTrendRangeIndex;
    std::shared_ptr<const VarneloDataState> state_;
    std::optional<FundSummary> stateFund_;
    std::optional<FundSummary> loadedFund_;
    std::optional<FundSummary> displayFund_;
    std::optional<PortfolioRowModel> portfolioRow_;
    std::optional<FundHistoryPage> historyPreviewPage_;
    bool detailLoadEnded_ = false;
    bool historyOpen_ = false;
    std::optional<BuildInputs> builtFrom_;
    TopHoldingsCardModel* topHoldings_ = nullptr;
    TimerHandle buildTimer_;
    LifeFlag life_;
};

} // namespace varnelo
