// The ranking rows change in place: what a view connected to the list sees at each signal.
#include "features/market/presentation/market_ranking_list_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using varnelo::MarketRankingListModel;
using varnelo::MarketRankingRow;

std::vector<MarketRankingRow> listRowsOf(const std::vector<std::string>& codes) {
    std::vector<MarketRankingRow> rows;
    for (const std::string& code : codes) {
        MarketRankingRow row;
        row.code = QString::fromStdString(code.substr(0, 1));
        row.realText = QString::fromStdString(code);
        rows.push_back(row);
    }
    return rows;
}

// Records every signal with the rows the model reports while it is emitted, as a view reads them.
class ListViewProbe {
public:
    explicit ListViewProbe(MarketRankingListModel& model)
        : model_(model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                         [this](const QModelIndex& first, const QModelIndex& last) {
                             seen.push_back("changed " + std::to_string(first.row()) + "-" +
                                            std::to_string(last.row()) + " " + shown());
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                         [this](const QModelIndex&, int first, int last) {
                             seen.push_back("inserted " + std::to_string(first) + "-" + std::to_string(last) +
                                            " " + shown());
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                         [this](const QModelIndex&, int first, int last) {
                             seen.push_back("removed " + std::to_string(first) + "-" + std::to_string(last) +
                                            " " + shown());
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model,
                         [this] { seen.push_back("reset"); });
    }

    std::string shown() const {
        std::string text;
        for (int i = 0; i < model_.rowCount(); ++i) {
            text +=
                (i ? "," : "") +
                model_.data(model_.index(i), MarketRankingListModel::RealTextRole).toString().toStdString();
        }
        return text;
    }

    std::vector<std::string> seen;

private:
    MarketRankingListModel& model_;
};

} // namespace

TEST(MarketRankingList, RowsChangeInPlaceAndOnlyTheChangedOnesAreReported) {
    struct Step {
        const char* name;
        std::vector<std::string> rows;
        std::vector<std::string> seen;
    } steps[] = {
        {"first rows", {"a1", "b1", "c1"}, {"inserted 0-2 a1,b1,c1"}},
        {"the same again", {"a1", "b1", "c1"}, {}},
        {"one row in the middle", {"a1", "b2", "c1"}, {"changed 1-1 a1,b2,c1"}},
        {"two runs", {"a2", "b2", "c2"}, {"changed 0-0 a2,b2,c2", "changed 2-2 a2,b2,c2"}},
        {"shorter, one kept row changed", {"a3", "b2"}, {"removed 2-2 a3,b2", "changed 0-0 a3,b2"}},
        {"longer", {"a3", "b4", "c1", "d1"}, {"inserted 2-3 a3,b4,c1,d1", "changed 1-1 a3,b4,c1,d1"}},
        {"empty", {}, {"removed 0-3 "}},
    };
    MarketRankingListModel model;
    ListViewProbe probe(model);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        probe.seen.clear();
        model.setRows(listRowsOf(step.rows));
        EXPECT_EQ(probe.seen, step.seen);
    }
}

TEST(MarketRankingList, AnUpdateComparedWithRowsNoLongerShownChangesNothing) {
    MarketRankingListModel model;
    model.setRows(listRowsOf({"a1", "b1"}));
    const auto compared = model.sharedRows();
    const varnelo::MarketRankingRowsUpdate late = varnelo::diffMarketRankingRows(
        compared, std::make_shared<const varnelo::MarketRankingRows>(listRowsOf({"a9", "b1"})));
    model.setRows(listRowsOf({"a2", "b2", "c2"}));

    ListViewProbe probe(model);
    EXPECT_FALSE(model.applyUpdate(late));
    EXPECT_TRUE(probe.seen.empty());
    EXPECT_EQ(probe.shown(), "a2,b2,c2");
}
