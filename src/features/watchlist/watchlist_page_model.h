#pragma once

#include "core/async/clock.h"
#include "core/containers/ordered_set.h"
#include "core/containers/shared_value.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/portfolio_calculator.h"
#include "data/services/trends/consecutive_trend_service.h"
#include "features/watchlist/watchlist_fund_list_model.h"
#include "features/watchlist/watchlist_scope_tabs_model.h"
#include "features/watchlist/watchlist_table_rules.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnelo {

class VarneloController;
class WatchlistPageLink;
struct VarneloDataState;

// One watch-list page of the home pager: the group page (scope "all" or "group" with the shell's
// group id) or the holding page (scope "holding", "tiantian" or "alipay", no group id). It holds no
// business data: every build reads the controller's published state and asks the controller for
// the scope's funds, holding rows and summary. Builds run on a later turn after any change
// (publication, app-scope values, page fields), so a burst of changes builds once.
//
// Deferred steps (builds, the group-selection write, visible reporting, the delayed prioritised
// trend prefetch, the first activation, the open-search take-over) run on the clock and do nothing
// once the page object is gone (or, where it matters, no longer active).
class WatchlistPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app scope makes one per watch-list page")
    Q_PROPERTY(QString scope READ scope WRITE setScope NOTIFY scopeChanged)
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY groupIdChanged)
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(ViewState viewState READ viewState NOTIFY viewStateChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY viewStateChanged)
    Q_PROPERTY(bool hideAmounts READ hideAmounts NOTIFY hideAmountsChanged)
    Q_PROPERTY(bool searchVisible READ isSearchVisible NOTIFY searchVisibleChanged)
    Q_PROPERTY(bool selectionMode READ isSelectionMode NOTIFY selectionChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    Q_PROPERTY(bool allSelected READ allSelected NOTIFY selectionChanged)
    Q_PROPERTY(QString effectiveGroupId READ effectiveGroupIdText NOTIFY dataBuilt)
    Q_PROPERTY(bool hasFunds READ hasFunds NOTIFY dataBuilt)
    Q_PROPERTY(WatchlistFundListModel* funds READ fundList CONSTANT)
    Q_PROPERTY(double scrollOffset READ scrollOffset WRITE setScrollOffset NOTIFY scrollOffsetChanged)
    // The summary's texts and tones: "refreshText", and "totalRate", "todayProfit", "todayRate",
    // "totalAssets" each as "...Text" and "...Tone".
    Q_PROPERTY(QVariantMap summaryTexts READ summaryTexts NOTIFY summaryChanged)
    Q_PROPERTY(QString sortField READ sortFieldName NOTIFY sortChanged)
    Q_PROPERTY(QString sortLabel READ sortLabel NOTIFY sortChanged)
    Q_PROPERTY(bool sortAscending READ sortAscending NOTIFY sortChanged)
    // The sort menu: "name", "label", "enabled" ("自定义排序" never is), "current".
    Q_PROPERTY(QVariantList sortMenu READ sortMenu NOTIFY sortChanged)
    Q_PROPERTY(WatchlistScopeTabsModel* scopeTabs READ scopeTabs CONSTANT)
    // The holding tab's menu: "label", "value", "current".
    Q_PROPERTY(QVariantList holdingMenu READ holdingMenu NOTIFY holdingMenuChanged)

public:
    // What the page shows. QML reads enumerators only with a capital initial.
    enum ViewState { SignedOut, Loading, Failed, Data };
    Q_ENUM(ViewState)

    struct Fields {
        std::string scope = "all";
        std::string groupId;
        bool active = false;
    };

    // The controller, the link and the clock must outlive the page, or be destroyed after it.
    WatchlistPageModel(VarneloController& controller, WatchlistPageLink& link, Clock& clock, Fields fields,
                       QObject* parent = nullptr);
    ~WatchlistPageModel() override;

    QString scope() const { return QString::fromStdString(fields_.scope); }
    void setScope(const QString& scope);
    QString groupId() const { return QString::fromStdString(fields_.groupId); }
    void setGroupId(const QString& groupId);
    bool isActive() const { return fields_.active; }
    void setActive(bool active);
    // While held, an inactive page keeps its last build and builds again once released or made
    // active: the start holds the page that is not shown until after the first frame.
    void setBuildHeld(bool held);

    ViewState viewState() const { return viewState_; }
    // "加载失败: " and the failure's text while viewState is Failed.
    QString failureText() const { return QString::fromStdString(failureText_); }
    bool hideAmounts() const { return hideAmounts_; }
    bool isSearchVisible() const { return searchVisible_; }
    bool isSelectionMode() const { return selectionMode_; }
    // Displayed funds that are ticked.
    int selectedCount() const;
    // Every displayed fund is ticked (false for an empty list).
    bool allSelected() const;
    bool hasFunds() const { return !displayedFunds_.empty(); }
    WatchlistFundListModel* fundList() { return &fundList_; }
    double scrollOffset() const { return scrollOffset_; }
    // The list's vertical position; every change reports the funds on screen after 120 ms of quiet.
    void setScrollOffset(double offset);

    // ---- The last data build.
    const std::string& effectiveGroupId() const { return effectiveGroupId_; }
    QString effectiveGroupIdText() const { return QString::fromStdString(effectiveGroupId_); }
    // The funds in display order.
    const std::vector<FundSummary>& displayedFunds() const { return displayedFunds_; }
    // Holding rows by fund code, one per fund (a fund held on both platforms has a combined row).
    const std::map<std::string, PortfolioRowModel, std::less<>>& rowsByCode() const { return rowsByCode_; }
    // The platforms a displayed fund is held on, in the controller's row order.
    std::vector<std::string> holdingPlatforms(const std::string& code) const;
    const PortfolioSummary& summary() const { return summary_; }
    const OrderedStringSet& selectedCodes() const { return selectedCodes_; }
    const OrderedStringSet& expandedCodes() const { return expandedCodes_; }
    // The funds of the scope in the scope's own order (before sorting).
    const std::vector<FundSummary>& scopeFunds() const { return scopeFunds_; }

    // The consecutive trend resolved per fund code, with the key it was resolved under.
    struct TrendMemoEntry {
        std::string key;
        std::optional<FundConsecutiveTrend> trend;
    };
    const std::map<std::string, TrendMemoEntry, std::less<>>& trendMemo() const { return trendMemo_; }
    // Rows whose texts the last list update built anew; the others were reused because nothing
    // they are built from had changed.
    std::size_t rowsBuiltLastApply() const { return rowsBuiltLastApply_; }

    QVariantMap summaryTexts() const;
    WatchlistSortField sortField() const { return sortField_; }
    QString sortFieldName() const;
    QString sortLabel() const;
    bool sortAscending() const { return sortAscending_; }
    QVariantList sortMenu() const;
    WatchlistScopeTabsModel* scopeTabs() { return &scopeTabs_; }
    QVariantList holdingMenu() const;

    // Chooses a sort field by its name (descending); "custom" and unknown names are refused.
    Q_INVOKABLE void selectSortField(const QString& field);
    Q_INVOKABLE void toggleSortOrder();
    // A tap on a scope tab's label: asks the shell for the tab's scope (the holding tab: the
    // platform last chosen).
    Q_INVOKABLE void selectScopeTab(const QString& key);
    // A choice in the holding tab's menu: "holding", "tiantian" or "alipay"; anything else is ignored.
    Q_INVOKABLE void selectHoldingScope(const QString& value);

    Q_INVOKABLE void toggleHideAmounts();
    Q_INVOKABLE void toggleSelectionMode();
    Q_INVOKABLE void toggleSelected(const QString& code);
    // Unticks every displayed fund when all are ticked, else ticks every displayed fund.
    Q_INVOKABLE void toggleSelectAll();
    Q_INVOKABLE void toggleExpanded(const QString& code);
    // Opens the fund's detail screen: the group id goes along only while the page shows a group.
    Q_INVOKABLE void openDetail(const QString& code);
    // A scope picked on the page (its scope tabs): the shell applies it and shows the page of that
    // scope, which hands the page its new fields.
    Q_INVOKABLE void pickScope(const QString& scope, const QString& groupId);

signals:
    void scopeChanged();
    void groupIdChanged();
    void activeChanged();
    void viewStateChanged();
    void hideAmountsChanged();
    void searchVisibleChanged();
    void selectionChanged();
    void scrollOffsetChanged();
    // The effective group id or hasFunds changed.
    void dataBuilt();
    // The page took an open-search request: the view moves the focus to the search field.
    void searchFocusRequested();
    void summaryChanged();
    void sortChanged();
    void holdingMenuChanged();
    // The app scope marks the fund touched and pushes its route ("/fund/<code>", "?groupId=" when
    // `groupId` is not empty).
    void detailRequested(const QString& code, const QString& groupId);
    // The shell's scope callback (the app scope connects it to the home shell).
    void scopePicked(const QString& scope, const QString& groupId);

private:
    void _scheduleBuild();
    void _build();
    void _buildData(const std::shared_ptr<const VarneloDataState>& state);
    void _clearData();
    void _takeOpenSearchRequest();
    void _scheduleInitialRefreshIfNeeded();
    void _scheduleReportVisibleFunds();
    void _reportVisibleFunds();
    void _applyRows();
    // Orders the scope's funds by the sort choice and the masked flag, then applies the rows.
    void _sortAndApply();
    void _applySummary();
    // What dataBuilt and selectionChanged announce, to signal them only when a build changed it.
    struct BuiltFacts {
        std::string effectiveGroupId;
        bool hasFunds = false;
        int selectedCount = 0;
        bool allSelected = false;
    };
    BuiltFacts _builtFacts() const;
    void _notifyBuiltFacts(const BuiltFacts& before);
    std::optional<FundConsecutiveTrend> _resolveTrend(const FundSummary& fund);
    void _setViewState(ViewState state, std::string failure = {});
    // Runs `step` on a later turn while this page object exists.
    void _later(Duration delay, std::function<void(WatchlistPageModel&)> step);

    QPointer<VarneloController> controller_;
    WatchlistPageLink& link_;
    Clock& clock_;
    Fields fields_;

    ViewState viewState_ = Loading;
    std::string failureText_;
    bool initialRefreshScheduled_ = false;
    bool hideAmounts_ = false;
    bool searchVisible_ = false;
    bool openSearchPending_ = false;
    bool selectionMode_ = false;
    OrderedStringSet selectedCodes_;
    OrderedStringSet expandedCodes_;
    double scrollOffset_ = 0;
    bool buildPending_ = false;
    bool buildHeld_ = false;
    bool buildWaiting_ = false;
    std::optional<TimerHandle> visibleReportDebounce_;
    std::vector<TimerHandle> pendingSteps_;

    std::string effectiveGroupId_;
    // The page's group id and the fallback group last written to the shell's selection.
    std::optional<std::pair<std::string, std::string>> lastSelectionWrite_;
    std::vector<FundSummary> scopeFunds_;
    std::vector<FundSummary> displayedFunds_;
    // The state of the last data build (tags, refresh time).
    std::shared_ptr<const VarneloDataState> builtState_;
    std::map<std::string, TrendMemoEntry, std::less<>> trendMemo_;
    // The last texts of each displayed fund with what they were built from: the fund record (by
    // identity, so its trend too), the holding figures, the tags, the mask and the China date.
    struct RowMemoEntry {
        std::uint64_t fundIdentity = 0;
        std::optional<WatchlistHoldingFigures> holding;
        std::vector<WatchlistTagBadge> tags;
        bool masked = false;
        std::string day;
        std::shared_ptr<const WatchlistRowTexts> texts;
        // The last apply that displayed the fund.
        std::uint64_t shownIn = 0;
    };
    std::map<std::string, RowMemoEntry, std::less<>> rowMemo_;
    std::uint64_t applyCount_ = 0;
    std::size_t rowsBuiltLastApply_ = 0;
    // The tag list the index was read from.
    std::optional<SharedValue<JsonList>> indexedTags_;
    WatchlistTagIndex tagIndex_;
    WatchlistSortField sortField_ = WatchlistSortField::custom;
    bool sortAscending_ = false;
    std::string holdingScope_ = "holding";
    WatchlistSummaryTexts summaryTexts_;
    WatchlistScopeTabsModel scopeTabs_;
    std::vector<PortfolioRowModel> holdingRows_;
    std::map<std::string, PortfolioRowModel, std::less<>> rowsByCode_;
    PortfolioSummary summary_;
    WatchlistFundListModel fundList_;
    // Cleared when the page object goes; deferred steps hold a copy.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace varnelo
