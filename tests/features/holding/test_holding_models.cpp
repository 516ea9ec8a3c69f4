/*
 * Drives the holding editor and the holding dialog as a user would, against a real controller
 * loaded with a fixed payload. Edits go into a model, a flow method runs to its end, and the test
 * then reads the published state, the snack bar text and the model's own error text. The fixture's
 * clock, account and persistence gate let tests fix today's date, sign the user out or hold a save
 * halfway. The last test joins both models through HoldingEditors, with a scripted port answering
 * the dialogs.
 */
#include "app/widgets/snack_bar_service.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "features/holding/holding_dialog_model.h"
#include "features/holding/holding_edit_model.h"
#include "features/holding/holding_editors.h"
#include "support/controller_fixture.h"
#include "support/scripted_ui_port.h"

#include <QSignalSpy>

namespace varnelo::testing {
namespace {

// Today is 2026-03-02 in China (the fixture's clock).
const char* const kHoldingPayload = R"({
    "funds": [
        {"code": "000001", "name": "甲", "dwjz": 1.5, "jzrq": "2026-02-27"},
        {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27", "reminderChangeRange": 2},
        {"code": "000003", "name": "丙", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000004", "name": "丁"},
        {"code": "000005", "name": "戊", "dwjz": 1.2345, "jzrq": "2026-02-27"},
        {"code": "000006", "name": "己", "dwjz": 1.2346, "jzrq": "2026-02-27"},
        {"code": "000007", "name": "庚", "dwjz": 1.0, "jzrq": "2026-02-27"}
    ],
    "watchCodes": ["000001", "000002", "000003", "000004", "000005", "000006", "000007"],
    "platformHoldings": {
        "holding:alipay:000005": {"share": 1234.56, "costAmount": 1358.02, "firstPurchaseDate": "2026-01-05"},
        "holding:tiantian:000006": {"share": 810.04, "costAmount": 1000.5},
        "holding:alipay:000007": {"share": 100.1234567, "costAmount": 100.12},
        "holding:alipay:000001": {"share": 100, "costAmount": 120, "firstPurchaseDate": "2026-02-20"},
        "holding:tiantian:000002": {"share": 10, "costAmount": 10},
        "holding:alipay:000002": {"share": 20, "costAmount": 30},
        "000003": {"share": 40, "costAmount": 36}
    },
    "transactions": {"000002": [
        {"id": "tx:a", "code": "000002", "type": "sell", "share": 5, "amount": 6, "date": "2026-02-10",
         "platformId": "alipay", "timestamp": 3},
        {"id": "tx:t", "code": "000002", "type": "buy", "share": 10, "amount": 10, "date": "2026-02-01",
         "platformId": "tiantian", "memo": "首笔", "timestamp": 2},
        {"id": "tx:none", "code": "000002", "type": "buy", "share": 1, "date": "2026-01-01", "timestamp": 1}
    ]}
})";

// The payload gives each fund a role: 000001 is held on alipay alone, 000002 on both platforms,
// 000003 under a bare legacy key, 000004 has no NAV or holding, and 000005 to 000007 have figures
// that do not survive rounding. Changing a number there shifts the expected texts of several
// tests.
class HoldingModelTest : public ControllerTest {
protected:
    // Loads the payload for user u1 before each test; publishFund must persist under the same user
    // id.
    void SetUp() override { loaded("u1", json(kHoldingPayload)); }

    // Leaving the platform out lets the model pick one by the stored holdings.
    std::unique_ptr<HoldingEditModel> editor(const std::string& code,
                                             std::optional<std::string> platform = {}) {
        return std::make_unique<HoldingEditModel>(
            controller(), clock_, snacks_, port_,
            HoldingEditArguments{.code = code, .platform = std::move(platform), .asDialog = true});
    }

    // The dialog receives a copy of the fund as it is at opening, so later publications do not
    // change that copy.
    std::unique_ptr<HoldingDialogModel> dialog(const std::string& code, std::optional<std::string> platform) {
        return std::make_unique<HoldingDialogModel>(controller(), clock_, snacks_, port_, fund(code),
                                                    std::move(platform));
    }

    // Asks the controller anew on each call, so reads after a save see its result. Copy what has
    // to outlast a publication, as the untouched-save test does with its entry.
    const VarneloDataState& state() { return *controller().state(); }
    // Dereferences the lookup unchecked: the code must be in the loaded state.
    FundSummary fund(const std::string& code) { return *state().fundsByCode->find(code); }
    // Null when the key is absent, which tests use to prove that nothing was stored.
    const HoldingEntry* holding(const std::string& key) { return state().holdings->find(key); }
    // A fund without a trade list counts as 0, so before and after counts also work for a first
    // trade.
    std::size_t tradeCount(const std::string& code) {
        const auto* list = state().transactions->find(code);
        return list ? list->size() : 0;
    }

    // Publishes the state with the fund's record replaced, as a refresh does.
    void publishFund(const std::string& code, const char* record) {
        // The published state is read-only, so the map is copied, changed and published as a new
        // one.
        FundMap funds = *state().fundsByCode;
        Json map = json(record);
        // Filled in here so that callers can leave the code out of the record.
        map["code"] = code;
        // The record is replaced, not merged: a field missing from the new JSON is gone from the
        // fund.
        funds.insertOrAssign(code, FundSummary::fromJson(map));
        runTask(controller().persistLocalState(state().copyWith({.fundsByCode = std::move(funds)}), "u1"));
    }

    // Takes the base fixture's clock, which is constructed before this member. The models are
    // locals of the tests, so they are destroyed before the services they refer to.
    SnackBarService snacks_{clock_};
    ScriptedUiPort port_;
};

// ---- The editor.

TEST_F(HoldingModelTest, EditorStartsOnThePlatformThatHoldsTheFund) {
    auto model = editor("000001");
    EXPECT_EQ(model->viewState(), HoldingEditModel::Ready);
    EXPECT_EQ(model->platform(), "alipay");
    EXPECT_EQ(model->shareText(), "100");
    EXPECT_EQ(model->costText(), "1.2");
    EXPECT_EQ(model->amountText(), "150.00");
    EXPECT_EQ(model->profitText(), "30.00");
    EXPECT_EQ(model->dateText(), "2026-02-20");
    EXPECT_EQ(model->daysText(), "10");
    EXPECT_EQ(model->navText(), "最新净值: 1.5000");

    // Passed a platform without a holding: empty fields, though the other platform holds the fund.
    auto other = editor("000001", "tiantian");
    EXPECT_EQ(other->shareText(), "");
    EXPECT_EQ(other->amountText(), "");
    // A code the state does not know gives the Missing state instead of an empty form.
    EXPECT_EQ(editor("404404")->viewState(), HoldingEditModel::Missing);
}

// The editor converts at once, 1500 / 1.5 = 1000 shares at (1500 − 300) / 1000 = 1.2, and the save
// stores the total, 1000 × 1.2 = 1200.
TEST_F(HoldingModelTest, EditorSavesAmountAndProfitAsSharesAndCost) {
    auto model = editor("000001", "tiantian");
    // Attached before the save, as a spy records just the signals sent after its creation.
    QSignalSpy closed(model.get(), &HoldingEditModel::closeRequested);
    model->editAmount("1500");
    model->editProfit("300");
    EXPECT_EQ(model->shareText(), "1000");
    EXPECT_EQ(model->costText(), "1.2");
    ASSERT_TRUE(model->canSave());
    runTask(model->saveFlow());
    const HoldingEntry* saved = holding("holding:tiantian:000001");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->share(), 1000);
    EXPECT_DOUBLE_EQ(saved->costAmount(), 1200);
    EXPECT_EQ(snacks_.text(), "持仓已保存");
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(model->saving());
}

// At NAV 1 an amount of 100 is 100 shares, and 100 − 150 leaves a total cost of −50. This must be
// stored as it is, neither clamped to zero nor refused.
TEST_F(HoldingModelTest, EditorSavesAProfitAboveTheAmountAsANegativeCost) {
    auto model = editor("000003", "alipay");
    model->editAmount("100");
    model->editProfit("150");
    runTask(model->saveFlow());
    const HoldingEntry* saved = holding("holding:alipay:000003");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->share(), 100);
    EXPECT_DOUBLE_EQ(saved->costAmount(), -50);
    EXPECT_TRUE(model->errorText().isEmpty());
}

// Fractional shares at four-decimal NAVs: the amount the editor fills in is rounded to cents, so
// reading it back as shares would change a holding the user never touched.
TEST_F(HoldingModelTest, AnUntouchedSaveKeepsTheStoredSharesAndCost) {
    struct Case {
        const char* code;
        const char* key;
        // What the user does before Save; the figures are never typed.
        std::function<void(HoldingEditModel&)> edit;
        // The first purchase date expected after the save; empty where the holding has none.
        const char* date;
    };
    // With 000005, 1234.56 × 1.2345 = 1524.06432 shows as 1524.06, and dividing that by the NAV
    // gives 1234.556501 shares. A save that converted the shown text would thus lose about 0.0035
    // shares.
    const Case cases[] = {
        {"000005", "holding:alipay:000005", [](HoldingEditModel&) {}, "2026-01-05"},
        {"000005", "holding:alipay:000005",
         [](HoldingEditModel& m) {
             // Changes the date alone: that edit must be saved without turning the share and cost
             // into touched figures.
             m.toggleDateMode();
             m.editDays("30");
         },
         "2026-01-31"},
        {"000006", "holding:tiantian:000006", [](HoldingEditModel&) {}, ""},
        // Into share mode and back: the texts the editor filled in come back, not a conversion.
        {"000006", "holding:tiantian:000006",
         [](HoldingEditModel& m) {
             m.setShareMode(true);
             m.setShareMode(false);
         },
         ""},
        // Share mode shows six decimals; the stored seven stay.
        {"000007", "holding:alipay:000007", [](HoldingEditModel& m) { m.setShareMode(true); }, ""},
        // An edit put back to what the editor showed counts as untouched.
        {"000006", "holding:tiantian:000006",
         [](HoldingEditModel& m) {
             // Fund 000006 shows 1000.08. Typing 1 and then this text again must count as no edit,
             // so the model has to compare with what it filled in instead of remembering that an
             // edit happened.
             const QString shown = m.amountText();
             m.editAmount(QStringLiteral("1"));
             m.editAmount(shown);
         },
         ""},
    };
    // The rows share one state and their order matters: the second moves the date of 000005 to
    // 2026-01-31, so the row expecting the original date has to come first.
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.code) + " to " + row.date);
        // A copy, not a pointer, because the save below publishes a new state.
        const HoldingEntry before = *holding(row.key);
        auto model = editor(row.code);
        row.edit(*model);
        ASSERT_TRUE(model->canSave());
        runTask(model->saveFlow());
        ASSERT_EQ(snacks_.text(), "持仓已保存");
        const HoldingEntry* saved = holding(row.key);
        ASSERT_NE(saved, nullptr);
        // Exact equality on purpose: the stored doubles must come back unchanged, so a tolerance
        // would hide the drift this test looks for.
        EXPECT_EQ(saved->share(), before.share());
        EXPECT_EQ(saved->costAmount(), before.costAmount());
        EXPECT_EQ(saved->cost(), before.cost());
        EXPECT_EQ(saved->firstPurchaseDate().value_or(""), row.date);
        // Cleared so that the next row cannot pass on this row's message.
        snacks_.clear();
    }
}

// The profit shown at opening is 1524.06 − 1358.02 = 166.04. Raising the amount to 2000 keeps it,
// so the new total cost is 2000 − 166.04 = 1833.96, while the shares become 2000 / 1.2345 =
// 1620.089105.
TEST_F(HoldingModelTest, AnEditedAmountIsConvertedAtTheNav) {
    auto model = editor("000005");
    EXPECT_EQ(model->amountText(), "1524.06");
    model->editAmount("2000");
    runTask(model->saveFlow());
    const HoldingEntry* saved = holding("holding:alipay:000005");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->share(), roundToDecimals(2000 / 1.2345, 6));
    // The profit the editor showed stays: the cost is what the amount less that profit paid.
    EXPECT_DOUBLE_EQ(saved->costAmount(), roundToDecimals(2000 - 166.04, 2));

    // A profit edit alone converts too.
    auto other = editor("000006");
    // The amount text stays at 1000.08, yet the shares are now derived from it: 1000.08 / 1.2346 =
    // 810.043739 replaces the stored 810.04.
    other->editProfit("0");
    runTask(other->saveFlow());
    EXPECT_EQ(holding("holding:tiantian:000006")->share(), roundToDecimals(1000.08 / 1.2346, 6));
}

// Absurd figures never reach the controller: each field is named in the refusal.
TEST_F(HoldingModelTest, FiguresAboveTenBillionAreRefused) {
    auto model = editor("000001", "tiantian");
    // An amount over the limit is not converted, so the share text stays empty instead of showing
    // hundreds of digits.
    model->editAmount("1e300");
    EXPECT_EQ(model->shareText(), "");
    EXPECT_FALSE(model->canSave());
    EXPECT_EQ(model->hint(), "持有金额不能超过 100 亿");
    model->editAmount("100");
    // The limit applies to the size of a profit, so a large loss is refused too. The amount is put
    // back in range first, because its own hint would otherwise be shown.
    model->editProfit("-2e10");
    EXPECT_EQ(model->hint(), "持有收益不能超过 100 亿");
    model->setShareMode(true);
    model->editShare("1e11");
    model->editCost("1");
    EXPECT_EQ(model->amountText(), "");
    EXPECT_EQ(model->hint(), "持有份额不能超过 100 亿");
    // Exactly ten billion is allowed. The resulting amount of fifteen billion at NAV 1.5 does not
    // block the save, as share mode checks the entered share and cost.
    model->editShare("10000000000");
    EXPECT_TRUE(model->canSave());

    struct Case {
        const char* view;
        const char* price;
        const char* share;
        const char* fee;
        const char* error;
    };
    // Where several rules fail, the limit on the entered field is reported first: selling 1e11
    // names the share limit, not the 100 shares held, and a price of 1e12 is named before the
    // amount it leads to.
    const Case trades[] = {
        {"buy", "1.5", "1e300", "", "交易份额不能超过 100 亿"},
        {"sell", "1.5", "1e11", "", "交易份额不能超过 100 亿"},
        {"buy", "1e12", "1", "", "成交净值不能超过 100 亿"},
        // Ten billion shares at 1.5 cost fifteen billion yuan.
        {"buy", "1.5", "10000000000", "", "买入金额不能超过 100 亿"},
        {"buy", "1.5", "1", "2e10", "手续费不能超过 100 亿"},
    };
    // The length bound of 14 used below is that of 10000000000.00: eleven digits, the point and
    // two decimals.
    for (const Case& c : trades) {
        SCOPED_TRACE(std::string(c.view) + " " + c.price + " x " + c.share + " fee " + c.fee);
        auto dialogModel = dialog("000001", "alipay");
        // Comes before the edits because it fills in the opening NAV as the price, which
        // editTradePrice then replaces.
        dialogModel->prepareTrade(c.view);
        dialogModel->editTradePrice(c.price);
        dialogModel->editTradeShare(c.share);
        dialogModel->editTradeFee(c.fee);
        // The derived field never shows a number longer than the limit's.
        EXPECT_LE(dialogModel->tradeAmount().size(), 14);
        const std::size_t before = tradeCount("000001");
        runTask(dialogModel->saveTradeFlow());
        EXPECT_EQ(dialogModel->errorText(), c.error);
        // A refusal must leave the trade list untouched as well as show its message.
        EXPECT_EQ(tradeCount("000001"), before);
    }

    auto plans = dialog("000001", "alipay");
    plans->showPlan();
    plans->setDcaAmount("1e300");
    runTask(plans->savePlanFlow());
    EXPECT_EQ(plans->errorText(), "每次总扣款金额不能超过 100 亿");
    // Back in range so that the check gets as far as the fee rate.
    plans->setDcaAmount("1000");
    plans->setDcaFeeRate("1e20");
    runTask(plans->savePlanFlow());
    EXPECT_EQ(plans->errorText(), "申购费率不能超过 100 亿");
    EXPECT_TRUE(state().dcaPlans->empty());

    auto reminders = dialog("000002", "alipay");
    reminders->showReminders();
    reminders->setNavReminder("1e300");
    runTask(reminders->saveRemindersFlow());
    EXPECT_EQ(reminders->errorText(), "净值提醒不能超过 100 亿");
    // Emptied, which is valid, so that the change threshold is the one field left to refuse.
    reminders->setNavReminder("");
    reminders->setChangeReminder("2e10");
    runTask(reminders->saveRemindersFlow());
    EXPECT_EQ(reminders->errorText(), "涨跌幅绝对值阈值不能超过 100 亿");
    // The threshold from the payload is still there: neither refused save wrote a part of the
    // form.
    EXPECT_EQ(asDouble(jsonField(fund("000002").raw(), "reminderChangeRange")), 2);
}

// 0.0000001 / 1.5 is about 0.00000007, which is 0 at six decimals; storing it would create a
// holding without shares.
TEST_F(HoldingModelTest, EditorRefusesAnAmountWhoseSharesRoundToZero) {
    auto model = editor("000001", "tiantian");
    model->editAmount("0.0000001");
    EXPECT_FALSE(model->canSave());
    EXPECT_EQ(model->hint(), "金额过小，换算份额为 0，无法保存");
    // Run although canSave is false: the flow has to refuse by itself and not rely on a disabled
    // button.
    runTask(model->saveFlow());
    EXPECT_EQ(holding("holding:tiantian:000001"), nullptr);
    EXPECT_EQ(snacks_.text(), "");
}

// Without a NAV an amount cannot become shares, so amount mode is blocked, while share mode needs
// no conversion and can save. The derived amount stays blank there.
TEST_F(HoldingModelTest, EditorWithoutANavSavesOnlyByShares) {
    auto model = editor("000004");
    EXPECT_EQ(model->navText(), "最新净值: --");
    model->editAmount("100");
    EXPECT_EQ(model->shareText(), "");
    EXPECT_FALSE(model->canSave());
    model->setShareMode(true);
    model->editShare("10");
    model->editCost("2");
    EXPECT_EQ(model->amountText(), "");
    EXPECT_TRUE(model->canSave());
}

// The bare key 000003 is read as a tiantian holding, with 36 / 40 = 0.9 cost per share. Saving it
// unchanged writes the same 40 shares under the full platform key.
TEST_F(HoldingModelTest, EditorMovesALegacyHoldingToThePlatformKey) {
    auto model = editor("000003");
    EXPECT_EQ(model->platform(), "tiantian");
    EXPECT_EQ(model->shareText(), "40");
    EXPECT_EQ(model->costText(), "0.9");
    model->setShareMode(true);
    runTask(model->saveFlow());
    const HoldingEntry* saved = holding("holding:tiantian:000003");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->share(), 40);
}

// The typed 300 became 200 shares at NAV 1.5. After the NAV moves to 3.0 a recalculation would
// give 100, so the unchanged 200 proves that a background refresh does not overwrite input.
TEST_F(HoldingModelTest, PublicationsRefreshTheNavButNeverTheFields) {
    auto model = editor("000001");
    model->editAmount("300");
    // Created after the edit, so the count covers the publication alone.
    QSignalSpy fields(model.get(), &HoldingEditModel::fieldsChanged);
    publishFund("000001", R"({"name": "甲（新）", "dwjz": 3.0, "jzrq": "2026-03-02"})");
    EXPECT_EQ(model->navText(), "最新净值: 3.0000");
    EXPECT_EQ(model->fundName(), "甲（新）");
    EXPECT_EQ(model->amountText(), "300");
    EXPECT_EQ(model->shareText(), "200");
    EXPECT_EQ(fields.count(), 0);
    // A tap on the selected platform reloads the stored holding and drops the edit.
    model->selectPlatform("alipay");
    EXPECT_EQ(model->shareText(), "100");
    // 100 stored shares at the new NAV of 3.0. The two decimals tell this reloaded text from the
    // 300 the user typed.
    EXPECT_EQ(model->amountText(), "300.00");
}

// Valid day counts move the date; a negative or unreachable count leaves the last valid date in
// place.
TEST_F(HoldingModelTest, DaysAndDateFollowEachOther) {
    auto model = editor("000001");
    model->toggleDateMode();
    EXPECT_EQ(model->daysText(), "10");
    model->editDays("0");
    EXPECT_EQ(model->dateText(), "2026-03-02");
    model->editDays("-3");
    EXPECT_EQ(model->dateText(), "2026-03-02");
    model->editDays("1000000000000");
    EXPECT_EQ(model->dateText(), "2026-03-02");
    // 31 days before 2 March is 30 January. The date is read after toggling back, so the value
    // also has to survive the switch of mode.
    model->editDays("31");
    model->toggleDateMode();
    EXPECT_EQ(model->dateText(), "2026-01-30");

    // The answer is queued before the flow starts, so the picker request finds it waiting and the
    // flow can finish without a user.
    port_.script("datePicker", UiResult::accept(QStringLiteral("2026-02-01")));
    runTask(model->pickDateFlow());
    EXPECT_EQ(model->dateText(), "2026-02-01");
    // The picker ends at today, which keeps a future purchase date from being chosen.
    EXPECT_EQ(port_.requests().back().arguments.value("lastDate"), "2026-03-02");
    // Dismissing the picker means no change, not an empty date.
    port_.script("datePicker", UiResult::dismissed());
    runTask(model->pickDateFlow());
    EXPECT_EQ(model->dateText(), "2026-02-01");
}

TEST_F(HoldingModelTest, EditorShowsTheControllersFailureAndKeepsTheInput) {
    auto model = editor("000001", "tiantian");
    model->editAmount("150");
    // Signed out after the editor opened, so the refusal comes from the controller during the save
    // and not from the form's own checks. The input and the cleared saving flag let the user try
    // again.
    account_.signOutNow();
    runTask(model->saveFlow());
    EXPECT_EQ(model->errorText(), "请先登录后再新增或修改数据");
    EXPECT_EQ(model->amountText(), "150");
    EXPECT_FALSE(model->saving());
    EXPECT_EQ(snacks_.text(), "");
}

// The save belongs to the controller once started: destroying the editor must neither cancel it
// nor let the resumed flow touch the dead model.
TEST_F(HoldingModelTest, EditorClosedDuringTheSaveIsLeftAlone) {
    auto model = editor("000001", "tiantian");
    model->editAmount("150");
    // Holds the save inside persistence, so that the model can be destroyed while its flow is
    // suspended.
    persistence_.gate.close();
    PendingTask<void> saving(model->saveFlow());
    EXPECT_TRUE(model->saving());
    model.reset();
    persistence_.gate.open();
    saving.wait();
    EXPECT_NE(holding("holding:tiantian:000001"), nullptr);
    // The holding was stored, but with the editor gone no success message follows.
    EXPECT_EQ(snacks_.text(), "");
}

// ---- The holding dialog.

TEST_F(HoldingModelTest, DialogSelectsThePlatformsTradesAndReEmitsOnlyChanges) {
    auto model = dialog("000002", "alipay");
    std::vector<std::string> ids;
    for (const HoldingTradeRow& row : model->trades()->rows()) {
        ids.push_back(row.id);
    }
    // tx:t belongs to tiantian and is left out. tx:none names no platform, so it is listed under
    // both, which is why the switch further down still finds two rows.
    EXPECT_EQ(ids, (std::vector<std::string>{"tx:a", "tx:none"}));
    EXPECT_EQ(model->trades()->rows()[0].title, "减仓 2026-02-10");
    EXPECT_EQ(model->trades()->rows()[0].subtitle, "5.00 份 · 6.00 元");
    // The stored trade has no amount; a placeholder is shown, since 0.00 would read as a real
    // figure.
    EXPECT_EQ(model->trades()->rows()[1].subtitle, "1.00 份 · -- 元");
    EXPECT_TRUE(model->canSell());

    QSignalSpy holdingSpy(model.get(), &HoldingDialogModel::holdingChanged);
    QSignalSpy tradesSpy(model.get(), &HoldingDialogModel::tradesChanged);
    QSignalSpy planSpy(model.get(), &HoldingDialogModel::planChanged);
    // Changes the fund's name record and NAV but not its holding, trades or plan, so none of the
    // three signals may fire. The spies are created just before for that reason.
    publishFund("000002", R"({"name": "乙", "dwjz": 1.1, "jzrq": "2026-03-02"})");
    EXPECT_EQ(holdingSpy.count() + tradesSpy.count() + planSpy.count(), 0);

    model->selectPlatform("tiantian");
    EXPECT_EQ(model->trades()->rows().front().subtitle, "10.00 份 · 10.00 元 · 首笔");
    EXPECT_EQ(model->trades()->rows().size(), 2U);
    EXPECT_EQ(model->subtitle(), "#000002 · 天天基金");
    // canSell follows the platform on show and not the fund as a whole: 000001 is held on alipay
    // alone.
    auto unheld = dialog("000001", "tiantian");
    EXPECT_FALSE(unheld->canSell());
    unheld->selectPlatform("alipay");
    EXPECT_TRUE(unheld->canSell());
}

// Whichever field the mode makes the input drives the other one. With the price at 1.5, 100 shares
// give 150.00; after the mode switch an amount of 300 gives 200.000000 shares.
TEST_F(HoldingModelTest, BuyInSharesAndAmount) {
    auto model = dialog("000001", "alipay");
    model->prepareTrade("buy");
    EXPECT_EQ(model->title(), "加仓");
    EXPECT_EQ(model->tradeDate(), "2026-03-02");
    EXPECT_EQ(model->tradePrice(), "1.5000");
    model->editTradeShare("100");
    EXPECT_EQ(model->tradeAmount(), "150.00");
    model->setTradeShareMode(false);
    EXPECT_EQ(model->tradeShare(), "100.000000");
    // With no price the derived shares keep their old text although the amount changes to 300;
    // they catch up once the price is back.
    model->editTradePrice("");
    model->editTradeAmount("300");
    EXPECT_EQ(model->tradeShare(), "100.000000");
    model->editTradePrice("1.5");
    EXPECT_EQ(model->tradeShare(), "200.000000");

    runTask(model->saveTradeFlow());
    EXPECT_EQ(model->view(), "actions");
    EXPECT_EQ(snacks_.text(), "加仓已保存");
    // The 100 shares held before plus the 200 bought.
    EXPECT_EQ(holding("holding:alipay:000001")->share(), 300);
    const TransactionEntry& trade = state().transactions->find("000001")->front();
    // The empty fee went over as 0: the cost grew by the amount alone (a 0 fee is stored as none).
    EXPECT_EQ(trade.fee(), std::nullopt);
    EXPECT_DOUBLE_EQ(holding("holding:alipay:000001")->costAmount(), 120 + 300);
    EXPECT_EQ(trade.platformId(), "alipay");
    EXPECT_EQ(model->trades()->rows().size(), 1U);
}

// The amount is derived from the shares at the prefilled price of 1.5, so the last row, with empty
// shares, has no amount either.
TEST_F(HoldingModelTest, TradesTheDialogRefuses) {
    struct Case {
        const char* view;
        const char* share;
        const char* fee;
        const char* error;
    };
    const Case cases[] = {
        {"sell", "100.0000005", "", ""},
        {"sell", "100.01", "", "减仓份额不能超过当前可用份额。"},
        {"buy", "1", "-1", "手续费须为不小于 0 的数字。"},
        {"buy", "1", "inf", "手续费须为不小于 0 的数字。"},
        {"buy", "", "", "请填写有效的交易份额和金额。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.view) + " " + c.share + " fee " + c.fee);
        // A new dialog per row, but one shared state: the sale saved by the first row stays in
        // place for the rows after it.
        auto model = dialog("000001", "alipay");
        model->prepareTrade(c.view);
        model->editTradeShare(c.share);
        model->editTradeFee(c.fee);
        const std::size_t before = tradeCount("000001");
        runTask(model->saveTradeFlow());
        EXPECT_EQ(model->errorText(), c.error);
        // An empty expected error doubles as the sign that the trade must be saved: one more entry
        // and the view back at actions. A refused trade keeps its own view.
        const bool saved = std::string_view(c.error).empty();
        EXPECT_EQ(tradeCount("000001"), before + (saved ? 1 : 0));
        EXPECT_EQ(model->view(), saved ? "actions" : c.view);
        // Refused input stays in the form.
        if (!saved) {
            EXPECT_EQ(model->tradeShare(), c.share);
        }
    }
}

// The dialog still holds the fund from its opening, at NAV 1.5. If saving the trade wrote that
// copy back, the refreshed NAV of 1.6 and the remark would be lost.
TEST_F(HoldingModelTest, ARefreshPublishedWhileTheDialogIsOpenSurvivesATrade) {
    auto model = dialog("000001", "alipay");
    publishFund("000001", R"({"name": "甲", "dwjz": 1.6, "jzrq": "2026-03-02", "remark": "刷新后"})");
    model->prepareTrade("buy");
    // The NAV is the one of the opening.
    EXPECT_EQ(model->tradePrice(), "1.5000");
    model->editTradeShare("10");
    runTask(model->saveTradeFlow());
    EXPECT_EQ(fund("000001").dwjz(), 1.6);
    EXPECT_EQ(asString(jsonField(fund("000001").raw(), "remark")), "刷新后");
}

// Trades are a record beside the holding: removing the sale of 5 shares does not add them back to
// the 20.
TEST_F(HoldingModelTest, DeletingATradeKeepsTheHolding) {
    auto model = dialog("000002", "alipay");
    model->showHistory();
    runTask(model->deleteTradeFlow("tx:a"));
    ASSERT_EQ(model->trades()->rows().size(), 1U);
    EXPECT_EQ(model->trades()->rows().front().id, "tx:none");
    EXPECT_EQ(holding("holding:alipay:000002")->share(), 20);
    EXPECT_TRUE(model->errorText().isEmpty());

    // The same flow for a signed-out user must end in the controller's message instead of a silent
    // return.
    account_.signOutNow();
    runTask(model->deleteTradeFlow("tx:none"));
    EXPECT_EQ(model->errorText(), "请先登录后再新增或修改数据");
}

// Takes one plan through its life: defaults, a refused amount, a save, reopening and deletion. The
// month day 2 comes from today's date, 2 March, which is the default start date.
TEST_F(HoldingModelTest, PlanSavedAndDeleted) {
    auto model = dialog("000001", "alipay");
    EXPECT_EQ(model->planButtonText(), "定投设置");
    model->showPlan();
    EXPECT_EQ(model->dcaAmount(), "1000.0");
    EXPECT_EQ(model->dcaFeeRate(), "0.12");
    EXPECT_EQ(model->dcaCycle(), "monthly");
    EXPECT_EQ(model->dcaStartDate(), "2026-03-02");
    EXPECT_EQ(model->dcaMonthlyDay(), 2);
    EXPECT_FALSE(model->hasPlan());

    model->setDcaAmount("0");
    runTask(model->savePlanFlow());
    EXPECT_EQ(model->errorText(), "请填写有效的定投金额和费率。");
    EXPECT_TRUE(state().dcaPlans->empty());

    // Rounded to two decimals on saving, so the stored amount is 100 and the reopened form shows
    // 100.0.
    model->setDcaAmount("99.999");
    runTask(model->savePlanFlow());
    ASSERT_EQ(state().dcaPlans->size(), 1U);
    const DcaPlan& plan = state().dcaPlans->front();
    EXPECT_EQ(plan.id(), "dca:holding:alipay:000001");
    EXPECT_EQ(plan.grossAmount(), 100);
    EXPECT_EQ(plan.monthlyDay(), 2);
    EXPECT_EQ(model->view(), "actions");
    EXPECT_TRUE(model->hasPlan());
    EXPECT_EQ(model->planButtonText(), "定投已开启");

    model->showPlan();
    EXPECT_EQ(model->dcaAmount(), "100.0");
    runTask(model->deletePlanFlow());
    EXPECT_TRUE(state().dcaPlans->empty());
    EXPECT_FALSE(model->hasPlan());
}

// The stored number 2 is shown as 2.0, and a missing threshold as an empty field.
TEST_F(HoldingModelTest, RemindersFilledAndSaved) {
    auto model = dialog("000002", "alipay");
    model->showReminders();
    EXPECT_EQ(model->changeReminder(), "2.0");
    EXPECT_EQ(model->navReminder(), "");
    // Zero is refused like a negative number: a threshold is switched off by an empty field, not
    // by 0.
    for (const char* text : {"0", "-1", "abc", "NaN"}) {
        model->setNavReminder(text);
        runTask(model->saveRemindersFlow());
        EXPECT_EQ(model->errorText(), "请输入有效的正数提醒阈值。") << text;
    }
    // Saving an empty field removes the stored threshold of 2, while the other reminder is set in
    // the same save.
    model->setChangeReminder("");
    model->setNavReminder("1.25");
    runTask(model->saveRemindersFlow());
    EXPECT_TRUE(model->errorText().isEmpty());
    EXPECT_EQ(model->view(), "actions");
    EXPECT_FALSE(snacks_.text().isEmpty());
    const Json& record = fund("000002").raw();
    EXPECT_EQ(asDouble(jsonField(record, "reminderNavTarget")), 1.25);
    EXPECT_FALSE(asDouble(jsonField(record, "reminderChangeRange")).has_value());
}

// The dialog's answer editHolding decides what happens next. Since no platform is passed and both
// hold 000002, tiantian with its 10 shares must be shown and handed on to the editor.
TEST_F(HoldingModelTest, EditHoldingClosesTheDialogThenOpensTheEditor) {
    HoldingEditors editors(controller(), clock_, snacks_, port_);
    // Answers the first dialog alone. The editor's request has no script, so it stays pending and
    // can be inspected below.
    port_.script(HoldingEditors::kHoldingDialogKind, UiResult::accept(QStringLiteral("editHolding")));
    PendingTask<void> flow(editors.holdingDialogFlow("000002", std::nullopt));
    // The flow advances through the event loop, so events are processed until the second request
    // is waiting.
    ASSERT_TRUE(processEventsUntil([this] { return port_.waitingCount() == 1; }));
    const UiRequest& asked = port_.waitingRequest();
    EXPECT_EQ(asked.kind, HoldingEditors::kEditDialogKind);
    auto* editorModel = qobject_cast<HoldingEditModel*>(asked.arguments.value("model").value<QObject*>());
    ASSERT_NE(editorModel, nullptr);
    // The editor opens for the platform the dialog showed.
    EXPECT_EQ(editorModel->platform(), "tiantian");
    EXPECT_EQ(editorModel->shareText(), "10");
    // Dismisses the editor so that the flow can finish; without an answer the wait below would not
    // complete.
    port_.answerNext(UiResult::dismissed());
    ASSERT_TRUE(flow.wait());
    EXPECT_EQ(flow.error(), nullptr);
}

} // namespace
} // namespace varnelo::testing
