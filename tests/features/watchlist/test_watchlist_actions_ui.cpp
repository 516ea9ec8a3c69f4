/*
 * Drives the watchlist page in a real QML window with mouse, key and input-method events, on top
 * of the fixture's controller and fake clock. The fixture loads an account, builds the page,
 * search and action objects and hands them to a small window that also hosts the dialogs and snack
 * bars. Tests find items by object name in the visual tree, act on them, and then wait for the
 * event loop or advance the clock. The checks compare what is visible with the models and the
 * stored state.
 */
#include "app/theme/app_palette.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "features/watchlist/actions/watchlist_action_flows.h"
#include "features/watchlist/search/fund_search_model.h"
#include "features/watchlist/watchlist_page_link.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/controller_fixture.h"

#include <QDir>
#include <QInputMethodEvent>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace varnelo::testing {
namespace {

// Both groups start empty, so a code found in g1 later can only have come from the test's own
// action.
const char* const kSmokePayload = R"({
    "funds": [
        {"code": "000001", "name": "甲基金", "dwjz": 2.0, "jzrq": "2026-02-27"},
        {"code": "000002", "name": "乙基金", "dwjz": 1.0, "jzrq": "2026-02-27"}
    ],
    "watchCodes": ["000001", "000002"],
    "groups": [{"id": "g1", "name": "白酒", "sort": 0, "codes": []},
               {"id": "g2", "name": "医药", "sort": 1, "codes": []}]
})";

// Reports the scope "all" without a group. Unlike a plain stub, it really keeps the search
// request, because the page reads it and can also write it back.
class SmokeLink final : public WatchlistPageLink {
public:
    bool searchRequested = false;
    std::optional<std::string> sessionUserId() const override { return "u1"; }
    std::optional<std::string> stateError() const override { return std::nullopt; }
    bool isFundSearchRequested() const override { return searchRequested; }
    void setFundSearchRequested(bool requested) override {
        // The exchange yields the old value, so the signal goes out only on a real change. Setting
        // the same value again is silent and cannot set off another round of updates.
        if (std::exchange(searchRequested, requested) != requested) {
            emit changed();
        }
    }
    void setSelectedGroupId(const std::string&) override {}
    std::string sharedScope() const override { return "all"; }
    std::string selectedGroupId() const override { return {}; }
};

class WatchlistActionsUiTest : public ControllerTest {
protected:
    // The models come first because the window needs them at creation. The import path and the
    // palette must also be in place before the QML text is loaded, since it imports the
    // application's module.
    void SetUp() override {
        loaded("u1", json(kSmokePayload));
        page_ = std::make_unique<WatchlistPageModel>(
            controller(), link_, clock_, WatchlistPageModel::Fields{.scope = "all", .active = true});
        search_ = std::make_unique<FundSearchModel>(controller(), port_, snackBars_, clock_);
        actions_ = std::make_unique<WatchlistActionFlows>(*page_, link_, controller(), port_, snackBars_);
        clock_.runDue();

        engine_.addImportPath(QStringLiteral("qrc:/"));
        AppPalette::installInto(engine_, palette_);
        QQmlComponent component(&engine_);
        component.setData(R"(
import QtQuick
import QtQuick.Controls
import Varnelo
ApplicationWindow {
    id: root
    width: 480; height: 720; visible: true
    required property var pageModel
    required property var searchModel
    required property var actions
    required property var port
    required property var snacks
    WatchlistPage {
        anchors.fill: parent
        pageModel: root.pageModel
        searchModel: root.searchModel
        actions: root.actions
    }
    UiPortHost { port: root.port }
    SnackBarHost { anchors.fill: parent; service: root.snacks }
})",
                          QUrl(QStringLiteral("qrc:/watchlist_actions_smoke.qml")));
        // The required properties need their values at creation; setting them afterwards would be
        // too late and the window would not be made. The values are bare pointers, so the fixture
        // has to keep the objects alive as long as the window.
        root_.reset(component.createWithInitialProperties(
            {{QStringLiteral("pageModel"), QVariant::fromValue<QObject*>(page_.get())},
             {QStringLiteral("searchModel"), QVariant::fromValue<QObject*>(search_.get())},
             {QStringLiteral("actions"), QVariant::fromValue<QObject*>(actions_.get())},
             {QStringLiteral("port"), QVariant::fromValue<QObject*>(&port_)},
             {QStringLiteral("snacks"), QVariant::fromValue<QObject*>(&snackBars_)}}));
        ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
        window_ = qobject_cast<QQuickWindow*>(root_.get());
        window_->requestActivate();
        // Clicks need a window on the screen and keys need an active one, so both are awaited
        // before a test starts.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
    }
    // The window goes first, as its bindings read the other objects. The flows refer to the page
    // and go before it, and all are gone before the base fixture tears down.
    void TearDown() override {
        root_.reset();
        actions_.reset();
        search_.reset();
        page_.reset();
        ControllerTest::TearDown();
    }

    // The visible item of that name, in the window or in an open popup (delegates and popup
    // contents are reached through the visual tree).
    QQuickItem* item(const char* name) const {
        // Climbs to the topmost item first, so the search covers the whole visual tree and not
        // just the page's branch.
        QQuickItem* top = window_->contentItem();
        while (top->parentItem() != nullptr) {
            top = top->parentItem();
        }
        return findVisible(top, QString::fromUtf8(name));
    }
    // Searches depth first and returns the first match. An invisible item ends its branch, so a
    // hidden item counts as absent. The start need not be the root: a test passes one result row
    // to find the button inside it.
    static QQuickItem* findVisible(QQuickItem* at, const QString& name) {
        if (!at->isVisible()) {
            return nullptr;
        }
        if (at->objectName() == name) {
            return at;
        }
        for (QQuickItem* child : at->childItems()) {
            if (QQuickItem* found = findVisible(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    // Keeps the event loop running for up to ten seconds. On a time-out it records a failure but
    // still returns null, so a caller that uses the item has to check it.
    QQuickItem* waitFor(const char* name) {
        QQuickItem* found = nullptr;
        processEventsUntil([&] { return (found = item(name)) != nullptr && found->isVisible(); },
                           std::chrono::seconds(10));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Scene coordinates are what the window's mouse events expect; the item's own position is
    // relative to its parent.
    QPoint centre(QQuickItem* target) const {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    }
    // The ASSERT leaves only this helper, so after a missing item the test itself goes on.
    void click(const char* name, Qt::MouseButton button = Qt::LeftButton) {
        QQuickItem* target = waitFor(name);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(window_, button, {}, centre(target));
    }
    // Sends one key event per char to whatever has the focus, so it suits ASCII text only.
    void typeText(const char* text) {
        for (const char* c = text; *c != '\0'; ++c) {
            QTest::keyClick(window_, *c);
        }
    }
    // Saves the window when VARNELO_SCREENSHOT_DIR names a folder.
    void shoot(const char* name) {
        const QString dir = qEnvironmentVariable("VARNELO_SCREENSHOT_DIR");
        if (dir.isEmpty()) {
            return;
        }
        // Lets pending updates run first, so the picture shows the current state.
        QCoreApplication::processEvents();
        window_->grabWindow().save(QDir(dir).filePath(QString::fromUtf8(name) + QStringLiteral(".png")));
    }
    // A missing group and an empty one both give an empty list here.
    std::vector<std::string> groupCodes(const std::string& id) const {
        for (const Json& group : controller_->portfolioGroups(*controller_->state())) {
            if (asString(jsonField(group, "id")) == id) {
                std::vector<std::string> codes;
                for (const Json& code : jsonField(group, "codes")) {
                    codes.push_back(normalizeCode(code));
                }
                return codes;
            }
        }
        return {};
    }
    // Shown now or waiting its turn (the fake clock keeps the first message up).
    bool snackShows(const char* text) const {
        const QString wanted = QString::fromUtf8(text);
        return snackBars_.text() == wanted || snackBars_.queuedTexts().contains(wanted);
    }

    SmokeLink link_;
    QmlUiPort port_;
    SnackBarService snackBars_{clock_};
    std::unique_ptr<WatchlistPageModel> page_;
    std::unique_ptr<FundSearchModel> search_;
    std::unique_ptr<WatchlistActionFlows> actions_;
    QQmlApplicationEngine engine_;
    AppPalette palette_{clock_, QStringLiteral("steel-blue")};
    // Declared after the engine that created it, so it is destroyed before the engine.
    std::unique_ptr<QObject> root_;
    // The same object as root_, seen as a window and not owned separately.
    QQuickWindow* window_ = nullptr;
};

TEST_F(WatchlistActionsUiTest, SearchAddToAGroupAndOpenTheMoveDialog) {
    // The shell's search button: the page shows the bar and focuses the field.
    link_.searchRequested = true;
    emit link_.changed();
    clock_.runDue();
    QQuickItem* field = waitFor("fundSearchField");
    ASSERT_NE(field, nullptr);
    // The rows must be set before the search runs, which happens once the delay after typing has
    // passed.
    market_.searchRows = {json(R"({"code": "000009", "name": "新能源基金"})")};
    QTest::mouseClick(window_, Qt::LeftButton, {}, centre(field));
    typeText("000009");
    ASSERT_EQ(search_->text(), QStringLiteral("000009"));
    EXPECT_TRUE(item("fundSearchClearButton") != nullptr);
    // The search waits for a pause in typing, measured on the fake clock. Without this step it
    // would never start, however long the test waits.
    clock_.advance(FundSearchModel::kDebounce);
    ASSERT_NE(waitFor("fundSearchResult_000009"), nullptr);
    shoot("watchlist-search-results");

    // Add to a group through the sheet.
    QQuickItem* tile = waitFor("fundSearchResult_000009");
    // Looked up inside the tile so that the button belongs to this result.
    QQuickItem* add = findVisible(tile, QStringLiteral("fundSearchAddButton"));
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(window_, Qt::LeftButton, {}, centre(add));
    ASSERT_NE(waitFor("fundAddScopeOption1"), nullptr);
    shoot("watchlist-add-scope-sheet");
    // Option 1 stands for the group 白酒, as the message and the content of g1 below confirm.
    click("fundAddScopeOption1");
    ASSERT_TRUE(processEventsUntil([&] { return snackShows("已加入白酒 新能源基金"); }));
    EXPECT_EQ(groupCodes("g1"), std::vector<std::string>{"000009"});
    // A successful add empties the search, and the fund list comes back in place of the results.
    EXPECT_TRUE(search_->text().isEmpty());
    ASSERT_TRUE(processEventsUntil([&] { return item("watchlistFundRow_000001") != nullptr; }));

    // The row's long press and right click call this invokable.
    actions_->showFundActions(QStringLiteral("000001"));
    ASSERT_NE(waitFor("fundAction_moveGroup"), nullptr);
    shoot("watchlist-action-menu");
    click("fundAction_moveGroup");
    ASSERT_NE(waitFor("moveToGroupChoice"), nullptr);
    shoot("watchlist-move-dialog");
    // Closes the dialog without a choice. The flow then ends without a move, so g1 still holds
    // just the fund added above.
    port_.dismissAll();
    ASSERT_TRUE(processEventsUntil([&] { return port_.openCount() == 0; }));
    EXPECT_EQ(groupCodes("g1"), std::vector<std::string>{"000009"});
}

// The batch bar is made when selection starts (its check box's picture would load Qt Quick's image
// loader at the start): it shows under the header while selecting, acts, and goes when it ends.
TEST_F(WatchlistActionsUiTest, TheBatchBarIsThereOnlyWhileSelecting) {
    // Waits for the list first; otherwise the missing bar could simply mean that the page is not
    // drawn yet.
    ASSERT_TRUE(processEventsUntil([&] { return item("watchlistFundRow_000001") != nullptr; }));
    EXPECT_EQ(item("watchlistBatchBar"), nullptr);

    page_->toggleSelectionMode();
    QQuickItem* selectAll = waitFor("batchSelectAll");
    ASSERT_NE(selectAll, nullptr);
    QQuickItem* header = waitFor("watchlistTableHeader");
    ASSERT_NE(header, nullptr);
    // Laid out under the header once the column has placed it.
    EXPECT_TRUE(processEventsUntil([&] {
        // Compares the top of the check box with the bottom edge of the header, both in scene
        // coordinates because the two have different parents.
        return selectAll->mapToScene({0, 0}).y() >= header->mapToScene({0, header->height()}).y();
    }));
    // With nothing selected there is nothing to delete, so the button is there but disabled until
    // the select-all click below.
    EXPECT_FALSE(waitFor("batchDeleteButton")->isEnabled());
    click("batchSelectAll");
    ASSERT_TRUE(processEventsUntil([&] { return page_->allSelected(); }));
    EXPECT_TRUE(waitFor("batchDeleteButton")->isEnabled());

    page_->toggleSelectionMode();
    ASSERT_TRUE(processEventsUntil([&] { return item("watchlistBatchBar") == nullptr; }));
}

// A full note in the real dialog: keys, a paste and an input-method composition past the limit
// are refused, the note keeps its end and the cursor stays where the edit was.
TEST_F(WatchlistActionsUiTest, AFullNoteRefusesInputAndKeepsItsEnd) {
    // 192 characters plus a tail of 8 fill the limit of 200 exactly.
    const QString note = QString(192, QChar(u'记')) + QStringLiteral("止损价1.05元");
    runTask(controller().updateFundMemo("000001", note.toStdString()));
    // The flow stays open while its dialog is being used, so it is held as a pending task and
    // finished at the end of the test.
    PendingTask<void> editing(actions_->editMemo(*controller().state()->fundsByCode->find("000001")));
    QQuickItem* field = waitFor("fundMemoField");
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->property("text").toString(), note);
    field->forceActiveFocus();
    auto typeAt = [&](int position, char key) {
        field->setProperty("cursorPosition", position);
        QTest::keyClick(window_, key);
    };
    // Start, middle and end of the note. The cursor is checked as well, because putting the old
    // text back into a field could move it away from the edit.
    for (int position : {0, 100, 200}) {
        SCOPED_TRACE(position);
        typeAt(position, 'x');
        EXPECT_EQ(field->property("text").toString(), note);
        EXPECT_EQ(field->property("cursorPosition").toInt(), position);
    }
    // A paste at the start.
    QMetaObject::invokeMethod(field, "insert", Q_ARG(int, 0), Q_ARG(QString, QStringLiteral("止损价1.05元")));
    EXPECT_EQ(field->property("text").toString(), note);

    // A composition at the end: its text counts once it is committed, and is refused then.
    field->setProperty("cursorPosition", 200);
    // The first event carries only composition text, which is not yet part of the field's text.
    // The second has no composition and commits the character, and only then can the limit refuse
    // it.
    QInputMethodEvent composing(QStringLiteral("yuan"), {});
    QCoreApplication::sendEvent(field, &composing);
    EXPECT_TRUE(field->property("inputMethodComposing").toBool());
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("元"));
    QCoreApplication::sendEvent(field, &committed);
    EXPECT_EQ(field->property("text").toString(), note);

    // With room for it, the committed character is taken.
    QTest::keyClick(window_, Qt::Key_Backspace);
    ASSERT_EQ(field->property("text").toString(), note.left(199));
    QInputMethodEvent again(QStringLiteral("yuan"), {});
    QCoreApplication::sendEvent(field, &again);
    QInputMethodEvent commitAgain;
    // 199 + 1 reaches the limit without passing it. The character is the one just deleted, so the
    // text equals the full note again.
    commitAgain.setCommitString(QStringLiteral("元"));
    QCoreApplication::sendEvent(field, &commitAgain);
    EXPECT_EQ(field->property("text").toString(), note);

    click("dialogConfirmButton");
    // Confirming lets the flow save and end. The stored memo is then compared with the whole note,
    // so a lost ending would show here too.
    ASSERT_TRUE(editing.wait());
    EXPECT_EQ(asString(jsonField(controller().state()->fundsByCode->find("000001")->raw(), "memo")),
              note.toStdString());
}

} // namespace
} // namespace varnelo::testing
