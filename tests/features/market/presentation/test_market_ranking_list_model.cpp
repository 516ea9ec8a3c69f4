// The ranking rows change in place: what a view connected to the list sees at each signal.
#include "features/market/presentation/market_ranking_list_model.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using varnelo::MarketRankingListModel;
using varnelo::MarketRankingRow;

// Turns "a1" into a row with the code "a" and the real text "a1". Going from "a1" to "a2" is
// therefore the same fund with a changed text, while another letter is another fund.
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
    // The model is the context object, so the connections last as long as the model and not the
    // probe. The lambdas hold this, so the model's rows must not change after the probe is gone.
    explicit ListViewProbe(MarketRankingListModel& model)
        : model_(model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                         [this](const QModelIndex& first, const QModelIndex& last) {
                             // Gives for example "changed 1-1 a1,b2,c1": the first and last row of
                             // the range, then every row as the model reports it at that moment.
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
        // No step below expects a reset, so one that happens shows up as a difference.
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model,
                         [this] { seen.push_back("reset"); });
    }

    // Joins the real texts with commas. An empty model gives an empty text, which is why removing
    // all four rows is recorded as "removed 0-3 " with a space at the end.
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

// The steps share one model, so each is compared with the rows the step before left, and their
// order matters. From a1,b2,c1 to a2,b2,c2 the middle row stays, which gives two separate changes.
// When the list gets shorter the removal is reported first, yet a view reading at that signal
// already sees the new text a3.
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
        // Drops the signals of the step before, so only those of the next setRows are compared.
        probe.seen.clear();
        model.setRows(listRowsOf(step.rows));
        EXPECT_EQ(probe.seen, step.seen);
    }
}

TEST(MarketRankingList, AnUpdateComparedWithRowsNoLongerShownChangesNothing) {
    MarketRankingListModel model;
    model.setRows(listRowsOf({"a1", "b1"}));
    // Keeps hold of the rows shown now, the base for the comparison that is about to become
    // outdated.
    const auto compared = model.sharedRows();
    const varnelo::MarketRankingRowsUpdate late = varnelo::diffMarketRankingRows(
        compared, std::make_shared<const varnelo::MarketRankingRows>(listRowsOf({"a9", "b1"})));
    // Replaces the rows the late update was compared with; its change of row 0 to a9 no longer has
    // a base.
    model.setRows(listRowsOf({"a2", "b2", "c2"}));

    // Connected only now, so the setup above is not recorded and anything seen comes from
    // applyUpdate.
    ListViewProbe probe(model);
    // The refusal is complete: it returns false, sends no signal and leaves a2 in place.
    EXPECT_FALSE(model.applyUpdate(late));
    EXPECT_TRUE(probe.seen.empty());
    EXPECT_EQ(probe.shown(), "a2,b2,c2");
}

// The name and NAV cells show their text on one line at the largest size from 14 (13 compact)
// down to 9 that fits the cell, as measured in the cell's font; a new width fits them again.
TEST(MarketRankingList, NameAndNavSizesAreTheLargestThatFitTheirCells) {
    MarketRankingListModel model;
    MarketRankingRow shortName;
    shortName.name = QStringLiteral("易方达蓝筹");
    shortName.navText = QStringLiteral("1.234");
    MarketRankingRow longName;
    longName.name = QStringLiteral("测试基金100000混合型");
    longName.navText = QStringLiteral("12345.678");
    model.setRows({shortName, longName});

    // The two fonts follow the cells: medium weight for the name, the application font as it is
    // for the NAV. Another weight could give other widths, and the sizes expected below would not
    // match.
    QFont nameFont = QGuiApplication::font();
    nameFont.setWeight(QFont::Medium);
    const QFont navFont = QGuiApplication::font();
    // The font is taken by value, so setting the size here leaves the caller's font alone.
    const auto fits = [](const QString& text, QFont font, int size, double width) {
        font.setPixelSize(size);
        return varnelo::textLineWidth(text, font) <= width;
    };
    const auto sizeOf = [&](int row, int role) { return model.data(model.index(row), role).toInt(); };
    struct Case {
        double nameWidth;
        double navWidth;
        bool compact;
    };
    // The widths go from a roomy cell to one of 20 and 10, where the lower limit of 9 can apply
    // even if the text is still too wide. The last two are compact and start from 13.
    for (const Case& cell :
         {Case{168, 62, false}, Case{110, 48, false}, Case{80, 40, true}, Case{20, 10, true}}) {
        SCOPED_TRACE(cell.nameWidth);
        model.setCellWidths(cell.nameWidth, cell.navWidth, cell.compact);
        const int largest = cell.compact ? 13 : 14;
        for (int row = 0; row < 2; ++row) {
            const MarketRankingRow& shown = model.rows()[static_cast<std::size_t>(row)];
            for (const auto& [role, text, font, width] :
                 {std::tuple{int(MarketRankingListModel::NamePixelSizeRole), shown.name, nameFont,
                             cell.nameWidth},
                  std::tuple{int(MarketRankingListModel::NavPixelSizeRole), shown.navText, navFont,
                             cell.navWidth}}) {
                const int size = sizeOf(row, role);
                // The limits are asserted first, since the two checks below treat 9 and the
                // largest size as special cases.
                ASSERT_GE(size, 9);
                ASSERT_LE(size, largest);
                // It fits (unless nothing does), and one pixel more would not.
                EXPECT_TRUE(size == 9 || fits(text, font, size, width)) << text.toStdString() << " " << size;
                // This is what proves the size is the largest: a result of 11 passes only if 12 is
                // too wide. At the upper limit there is no larger size to try.
                EXPECT_TRUE(size == largest || !fits(text, font, size + 1, width))
                    << text.toStdString() << " " << size;
            }
        }
    }
    // The short name fits whole in a regular cell; the long one and the long NAV shrink in a narrow one.
    model.setCellWidths(168, 62, false);
    EXPECT_EQ(sizeOf(0, MarketRankingListModel::NamePixelSizeRole), 14);
    model.setCellWidths(110, 48, false);
    // The cell is not compact, so a size under 14 comes from the text being too wide and not from
    // the lower compact limit.
    EXPECT_LT(sizeOf(1, MarketRankingListModel::NamePixelSizeRole), 14);
    EXPECT_LT(sizeOf(1, MarketRankingListModel::NavPixelSizeRole), 14);

    // A view hears of a new width on every row's sizes; the same width again changes nothing.
    std::vector<QList<int>> changed;
    // Connected after the calls above, so the list starts empty with the widths at 110 and 48.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [&](const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) {
                         // Both rows must come in one range, not in a signal for each.
                         EXPECT_EQ(first.row(), 0);
                         EXPECT_EQ(last.row(), 1);
                         changed.push_back(roles);
                     });
    model.setCellWidths(110, 48, false);
    EXPECT_TRUE(changed.empty());
    // Only the name's width differs, yet one signal names both size roles. The lists are compared
    // in order, so the name's role has to come first.
    model.setCellWidths(140, 48, false);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.front(), (QList<int>{MarketRankingListModel::NamePixelSizeRole,
                                           MarketRankingListModel::NavPixelSizeRole}));
}
