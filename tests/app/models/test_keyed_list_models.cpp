/*
 * Checks that the list models turn a newly published collection into the smallest set of row
 * signals, so that a view keeps its state instead of being rebuilt. Each test fills a model,
 * attaches signal counters, publishes again and compares the signals and rows with what it
 * expects. Qt's model tester watches two of the tests and aborts on a signal that does not fit the
 * rows. A table of change texts covers the formatting.
 */
#include "app/models/fund_list_model.h"
#include "app/models/group_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

using Codes = std::vector<std::string>;

// Each call makes a new record, even for a code and change used before; keeping a fund's identity
// takes a copy of an existing one.
FundSummary listFund(const std::string& code, double change = 0) {
    return FundSummary::fromJson(Json{{"code", code}, {"name", "基金" + code}, {"gszzl", change}});
}

// Every change signal of a model, counted.
struct ModelSignals {
    // Counting starts at construction, so make it after the first fill or those insertions count
    // as well.
    explicit ModelSignals(QAbstractItemModel& model)
        : inserted(&model, &QAbstractItemModel::rowsInserted)
        , removed(&model, &QAbstractItemModel::rowsRemoved)
        , moved(&model, &QAbstractItemModel::rowsMoved)
        , changed(&model, &QAbstractItemModel::dataChanged)
        , reset(&model, &QAbstractItemModel::modelReset)
        , layout(&model, &QAbstractItemModel::layoutChanged) {}

    void clear() {
        for (QSignalSpy* spy : {&inserted, &removed, &moved, &changed, &reset, &layout}) {
            spy->clear();
        }
    }
    // The rows of each dataChanged, in order.
    std::vector<int> changedRows() const {
        std::vector<int> rows;
        for (const QList<QVariant>& args : changed) {
            // Takes just the top row of the range, so one signal for rows 1 to 2 would show up as
            // 1 alone.
            rows.push_back(args.at(0).toModelIndex().row());
        }
        return rows;
    }

    // Members are initialized in this order, which the constructor's list follows.
    QSignalSpy inserted, removed, moved, changed, reset, layout;
};

Codes shownCodes(const FundListModel& model) {
    Codes codes;
    for (const FundSummary& fund : model.rows()) {
        codes.push_back(fund.code());
    }
    return codes;
}

TEST(FundListModel, APublicationChangesOnlyWhatChangedAndNeverResets) {
    struct Case {
        const char* name;
        Codes before;
        Codes after;
        // Codes whose record is new in `after` (others keep their identity).
        Codes refreshed;
        // Numbers of signals, not of rows: appending B and C together is one insertion, and
        // removing the neighbours B and C is one removal.
        int insertions, removals, moves;
        std::vector<int> changedRows;
    };
    // In the last row A and C go, but B stands between them, so that takes two removals. D moves
    // ahead of B, E is inserted between them, and the refreshed B ends up at row 2, the one
    // changed row.
    const Case cases[] = {
        {"one fund refreshed", {"A", "B", "C"}, {"A", "B", "C"}, {"B"}, 0, 0, 0, {1}},
        {"nothing changed", {"A", "B", "C"}, {"A", "B", "C"}, {}, 0, 0, 0, {}},
        {"appended run", {"A"}, {"A", "B", "C"}, {}, 1, 0, 0, {}},
        {"removed in the middle", {"A", "B", "C", "D"}, {"A", "D"}, {}, 0, 1, 0, {}},
        {"moved to the front", {"A", "B", "C"}, {"C", "A", "B"}, {}, 0, 0, 1, {}},
        {"move, remove, insert and refresh at once",
         {"A", "B", "C", "D"},
         {"D", "E", "B"},
         {"B"},
         1,
         2,
         1,
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the first record of each code, so that both collections can hold the same one.
        std::map<std::string, FundSummary> records;
        FundMap before;
        for (const std::string& code : c.before) {
            records.emplace(code, listFund(code));
            before.insertOrAssign(code, records.at(code));
        }
        FundMap after;
        for (const std::string& code : c.after) {
            // A code that is new to the list or named as refreshed gets a new record with a change
            // of 1.5; the others reuse the stored one and must cause no dataChanged.
            const bool fresh = !records.contains(code) ||
                               std::find(c.refreshed.begin(), c.refreshed.end(), code) != c.refreshed.end();
            after.insertOrAssign(code, fresh ? listFund(code, 1.5) : records.at(code));
        }

        FundListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.setFunds(SharedValue<FundMap>(before));
        ModelSignals seen(model);
        // A separate collection even when its content is equal, so the model has to compare row by
        // row here.
        model.setFunds(SharedValue<FundMap>(after));

        EXPECT_EQ(shownCodes(model), c.after);
        EXPECT_EQ(seen.reset.size(), 0);
        EXPECT_EQ(seen.layout.size(), 0);
        EXPECT_EQ(seen.inserted.size(), c.insertions);
        EXPECT_EQ(seen.removed.size(), c.removals);
        EXPECT_EQ(seen.moved.size(), c.moves);
        EXPECT_EQ(seen.changedRows(), c.changedRows);
        for (std::size_t row = 0; row < c.after.size(); ++row) {
            EXPECT_EQ(model.data(model.index(static_cast<int>(row)), FundListModel::CodeRole)
                          .toString()
                          .toStdString(),
                      c.after[row]);
        }
    }
}

TEST(FundListModel, TheSameCollectionIsSkippedWithoutLookingAtItsFunds) {
    FundListModel model;
    const SharedValue<FundMap> funds(FundMap{{"A", listFund("A")}, {"B", listFund("B")}});
    model.setFunds(funds);
    ModelSignals seen(model);
    // The very same shared value again, unlike in the table above, where each publication wraps
    // its own map.
    model.setFunds(funds);
    EXPECT_EQ(seen.inserted.size() + seen.removed.size() + seen.moved.size() + seen.changed.size(), 0);
    EXPECT_EQ(model.count(), 2);
}

TEST(FundListModel, ChangeTextTable) {
    // The sign follows the rounded value: -0.001 rounds to zero and must not read "-0.00%", and
    // zero gets no plus. Null and NaN both give the dashes.
    const std::pair<std::optional<double>, const char*> cases[] = {
        {1.234, "+1.23%"}, {-0.5, "-0.50%"},     {0.0, "0.00%"},
        {-0.001, "0.00%"}, {std::nullopt, "--"}, {std::numeric_limits<double>::quiet_NaN(), "--"},
    };
    for (const auto& [percent, text] : cases) {
        EXPECT_EQ(FundListModel::changeText(percent), QString::fromUtf8(text));
    }
}

TEST(GroupListModel, RenamedGroupChangesInPlaceAndGroupsWithoutIdAreLeftOut) {
    GroupListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setGroups(JsonList{Json{{"id", "g1"}, {"name", "核心"}, {"codes", {"000001"}}},
                             Json{{"id", "g2"}, {"name", "观察"}, {"codes", Json::array()}},
                             Json{{"name", "无编号"}}});
    ASSERT_EQ(model.count(), 2);
    ModelSignals seen(model);
    // g1 is built anew with equal content and must stay silent, so groups are compared by value;
    // only g2 at row 1 differs.
    model.setGroups(JsonList{Json{{"id", "g1"}, {"name", "核心"}, {"codes", {"000001"}}},
                             Json{{"id", "g2"}, {"name", "<b>医药</b>"}, {"codes", {"000002", "000003"}}}});
    EXPECT_EQ(seen.changedRows(), std::vector<int>{1});
    EXPECT_EQ(seen.inserted.size() + seen.removed.size() + seen.reset.size(), 0);
    // Markup in a name comes back untouched, as plain data.
    EXPECT_EQ(model.data(model.index(1), GroupListModel::NameRole).toString(), QStringLiteral("<b>医药</b>"));
    EXPECT_EQ(model.data(model.index(1), GroupListModel::FundCountRole).toInt(), 2);
}

} // namespace
} // namespace varnelo::testing
