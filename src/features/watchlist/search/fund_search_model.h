#pragma once

#include "core/async/clock.h"
#include "core/async/generation_counter.h"
#include "data/models/fund_models.h"

#include "app/models/keyed_list_model.h"
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class SnackBarService;
class UiPort;
class VarneloController;
struct VarneloDataState;

// One search result as its tile shows it.
struct FundSearchResultRow {
    std::string code;
    std::string name;
    // In the watch list or in any group: the tile's "添加到" button is drawn muted.
    bool alreadyAdded = false;
    bool operator==(const FundSearchResultRow&) const = default;
};

// The results of the search bar, in the search's order; applied in place, never reset.
class FundSearchResultListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The search model owns its results")

public:
    enum Role { CodeRole = Qt::UserRole + 1, NameRole, AlreadyAddedRole };

    using KeyedListModel::KeyedListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<FundSearchResultRow>& rows() const { return rows_; }
    // Codes must be distinct.
    void apply(std::vector<FundSearchResultRow> rows);

private:
    std::vector<FundSearchResultRow> rows_;
};

// The search bar of a watch-list page. Typing rebuilds at once (clear button, list or results) and
// searches after 250 ms of quiet on the injected clock; every run makes the outcomes of earlier runs
// void (nothing is cancelled, late replies are dropped). An empty text clears without a call. A
// result is added through the add-to-scope sheet and the controller's addFundsToScope.
class FundSearchModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made with its watch-list page")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // The trimmed text is not empty: the results replace the page's list and the clear button shows.
    Q_PROPERTY(bool active READ isActive NOTIFY textChanged)
    Q_PROPERTY(ResultView resultView READ resultView NOTIFY resultViewChanged)
    Q_PROPERTY(FundSearchResultListModel* results READ results CONSTANT)

public:
    // What the results area shows: a spinner, "未找到匹配的基金", or the list.
    enum ResultView { Spinner, NoMatch, Results };
    Q_ENUM(ResultView)

    static constexpr Duration kDebounce = std::chrono::milliseconds(250);

    // The search call; the app's is the controller's searchFunds.
    using SearchFunction = std::function<QCoro::Task<std::vector<FundSummary>>(std::string query)>;

    // The controller, port, snack bars and clock must outlive the model. Without `search` the
    // controller's searchFunds is used.
    FundSearchModel(VarneloController& controller, UiPort& port, SnackBarService& snackBars, Clock& clock,
                    SearchFunction search = {}, QObject* parent = nullptr);
    ~FundSearchModel() override;

    QString text() const { return text_; }
    void setText(const QString& text);
    bool isActive() const { return !text_.trimmed().isEmpty(); }
    ResultView resultView() const;
    bool isSearching() const { return searching_; }
    FundSearchResultListModel* results() { return &results_; }
    const std::vector<FundSummary>& resultFunds() const { return resultFunds_; }

    Q_INVOKABLE void clear() { setText(QString()); }
    // Runs the add flow of the shown result with this code; its failures end in a snack bar.
    Q_INVOKABLE void addResult(const QString& code);
    // The add flow: the sheet, then addFundsToScope, then the snack bar and an empty field.
    QCoro::Task<> addResultFund(FundSummary fund);
    // The camera button: the screenshot import takes it from here.
    Q_INVOKABLE void startScanImport() { emit scanImportRequested(); }

signals:
    void textChanged();
    void resultViewChanged();
    void scanImportRequested();

private:
    void _runSearch();
    void _setSearching(bool searching);
    void _setResults(std::vector<FundSummary> funds);
    void _applyRows();
    void _showResultView();

    QPointer<VarneloController> controller_;
    UiPort& port_;
    SnackBarService& snackBars_;
    Clock& clock_;
    SearchFunction search_;
    QString text_;
    bool searching_ = false;
    std::optional<TimerHandle> debounce_;
    GenerationCounter generation_;
    std::vector<FundSummary> resultFunds_;
    FundSearchResultListModel results_;
    ResultView shownView_ = NoMatch;
};

} // namespace varnelo
