/*
 * Runs the kit's QML components in a real window and drives them with mouse and key events.
 * KitWindow builds a window from QML text with the palette installed; PortWindow adds a UI port
 * and its host. In the port tests a request goes from C++ through the port to a dialog or page,
 * and the user's answer comes back as a PendingTask. QML work finishes in the event loop, so tests
 * wait with processEventsUntil before they look at new items. The last tests compare text and
 * pictures as drawn.
 */
#include "app/theme/app_palette.h"
#include "app/widgets/qml_ui_port.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace varnelo {
namespace {

using testing::FakeClock;
using testing::PendingTask;
using testing::processEventsUntil;

// A window made of kit components, loaded from QML text with the palette installed.
class KitWindow {
public:
    // Loads `body` inside an ApplicationWindow whose id is `root`, so the body can declare
    // properties on the window and bind to them as root.name. On failure window() stays null, and
    // each test must check it before use.
    explicit KitWindow(const QByteArray& body, const QString& mode = QStringLiteral("steel-blue"))
        : palette_(clock_, mode) {
        engine_.addImportPath(QStringLiteral("qrc:/"));
        // The palette must be in the engine before create(), because bindings to it are evaluated
        // while the components are built.
        AppPalette::installInto(engine_, palette_);
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Varnelo\n"
                          "ApplicationWindow { id: root; width: 640; height: 480; visible: true\n" +
                              body + "\n}",
                          QUrl(QStringLiteral("qrc:/kit_test.qml")));
        root_.reset(component.create());
        // A fatal assertion cannot be used in a constructor, so the load error is recorded here
        // and the null window tells the test to stop.
        if (!root_) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        window_ = qobject_cast<QQuickWindow*>(root_.get());
        // Key events need an active window and grabs need an exposed one, so both are awaited
        // before a test begins.
        window_->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_));
    }

    QQuickWindow* window() const { return window_; }
    QQmlEngine& engine() { return engine_; }
    template <typename T = QObject>
    T* find(const QString& name) const {
        // Searches QObject children, which also reaches popups. Items made by a Repeater or a
        // StackView may hang elsewhere and need findVisual.
        return window_ ? window_->findChild<T*>(name) : nullptr;
    }

    // Sends a real mouse click to the centre of the item in window coordinates. A disabled or
    // covered item therefore does not react, as for a user. The item must not be null.
    void click(QQuickItem* item) const {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }

private:
    // Members are destroyed in reverse order, and the order matters: the QML objects go first,
    // then the palette they bind to, then the engine, and last the clock the palette refers to.
    FakeClock clock_{testing::utcInstant(2026, 3, 2)};
    QQmlApplicationEngine engine_;
    AppPalette palette_;
    std::unique_ptr<QObject> root_;
    // Points into root_, which owns the window.
    QQuickWindow* window_ = nullptr;
};

// "opened" turns true when the enter transition has finished, so a dialog still sliding in does
// not yet count as open.
bool isOpen(QObject* popup) {
    return popup->property("opened").toBool();
}

TEST(KitDialogs, TheUiPortOpensTheKitDialogAndReportsTheButtonPressed) {
    KitWindow kit(R"(
        property QtObject port
        UiPortHost { objectName: "host"; port: root.port }
    )");
    ASSERT_NE(kit.window(), nullptr);
    QmlUiPort port;
    // The host binds to root.port, so setting the property after loading connects it. The cast
    // matters: the QML property is of type QtObject and the variant has to carry a QObject
    // pointer.
    kit.window()->setProperty("port", QVariant::fromValue(static_cast<QObject*>(&port)));

    PendingTask<UiResult> answer(port.request(UiRequest::textInput("分组名称", "新的名称", "稳健")));
    QObject* dialog = nullptr;
    // The dialog is looked up afresh on each pass because it is created after the request, while
    // events are processed.
    ASSERT_TRUE(processEventsUntil([&] {
        dialog = kit.find("textInputDialog");
        return dialog && isOpen(dialog);
    }));
    auto* field = dialog->findChild<QQuickItem*>("textInputField");
    ASSERT_NE(field, nullptr);
    // The third argument of the request is the text the field starts with.
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("稳健"));
    field->setProperty("text", QStringLiteral("成长"));
    kit.click(dialog->findChild<QQuickItem*>("dialogConfirmButton"));
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.get().accepted);
    // The answer carries the edited text, not the starting one.
    EXPECT_EQ(answer.get().value.toString(), QStringLiteral("成长"));

    PendingTask<UiResult> dismissed(port.request(UiRequest::confirm("删除", "确定删除吗？", "删除")));
    ASSERT_TRUE(processEventsUntil([&] {
        QObject* confirm = kit.find("confirmDialog");
        return confirm && isOpen(confirm);
    }));
    // Ending the request from the C++ side gives the same result as a user's refusal: accepted is
    // false.
    port.dismissAll();
    ASSERT_TRUE(dismissed.wait());
    EXPECT_FALSE(dismissed.get().accepted);
    // Waits until the dialog is gone, not just closed. The next question uses the same object
    // name, and a search could otherwise find the old dialog.
    ASSERT_TRUE(processEventsUntil([&] { return kit.find("confirmDialog") == nullptr; }));

    // A question the user must answer survives Escape and has no cancel button.
    PendingTask<UiResult> forced(
        port.request(UiRequest::confirm("需要更新", "更新后才能继续使用", "立即更新").withoutDismiss()));
    QObject* required = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        required = kit.find("confirmDialog");
        return required && isOpen(required);
    }));
    EXPECT_FALSE(required->findChild<QQuickItem*>("dialogCancelButton")->isVisible());
    QTest::keyClick(kit.window(), Qt::Key_Escape);
    // That nothing happens cannot be waited for, so the event loop gets 50 ms in which a wrong
    // dismissal would show.
    QTest::qWait(50);
    EXPECT_FALSE(forced.isDone());
    // Return presses the confirm button, which is the way left to end this dialog from the
    // keyboard.
    QTest::keyClick(kit.window(), Qt::Key_Return);
    ASSERT_TRUE(forced.wait());
    EXPECT_TRUE(forced.get().accepted);
}

// A window with a UI port host over the whole window and a port behind it.
class PortWindow {
public:
    PortWindow()
        : kit_(R"(
            property QtObject port
            Rectangle { objectName: "routerPage"; anchors.fill: parent; color: "white" }
            UiPortHost { objectName: "host"; anchors.fill: parent; port: root.port }
          )") {
        // The window is null when the QML failed to load; the test then stops at its own check.
        if (kit_.window()) {
            kit_.window()->setProperty("port", QVariant::fromValue(static_cast<QObject*>(&port_)));
        }
    }
    KitWindow& kit() { return kit_; }
    QmlUiPort& port() { return port_; }

private:
    // Declared before kit_ and so destroyed after it: the host in the window never outlives the
    // port it is bound to.
    QmlUiPort port_;
    KitWindow kit_;
};

// The item named `name` under `root` in the item tree (Repeater and StackView items included) whose
// property `key` equals `value` when a key is given.
QQuickItem* findVisual(QQuickItem* root, const QString& name, const char* key = nullptr,
                       const QVariant& value = {}) {
    // Accepting null lets a lookup start from an item that was not found. The search goes depth
    // first and tests an item before its children, so the outermost match on a branch wins.
    if (root == nullptr) {
        return nullptr;
    }
    // The null test on key comes first, so property() is never called without a name.
    if (root->objectName() == name && (key == nullptr || root->property(key) == value)) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findVisual(child, name, key, value)) {
            return found;
        }
    }
    return nullptr;
}

// Searches the whole window, which must exist, by name and property value. Stacked pages share the
// name "portPage", so a property such as code tells them apart.
QQuickItem* findWith(KitWindow& kit, const QString& name, const char* key, const QVariant& value) {
    return findVisual(kit.window()->contentItem(), name, key, value);
}

TEST(KitPortPages, PushedPagesEndByBackOrByAcceptAndTakeThePagesAboveThemAlong) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("HistoryPage.qml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("import QtQuick\nimport Varnelo\nPortPage { property string code\n"
               "    PlainText { objectName: 'pageCode'; text: code } }\n");
    // Closing flushes the text to disk before the engine loads the page by its URL.
    file.close();
    const QString url = QUrl::fromLocalFile(file.fileName()).toString();

    PortWindow window;
    KitWindow& kit = window.kit();
    ASSERT_NE(kit.window(), nullptr);
    auto* layer = kit.find<QQuickItem>("uiPortPageLayer");
    ASSERT_NE(layer, nullptr);
    EXPECT_FALSE(layer->isVisible());

    const auto push = [&](const QString& code) {
        // Each page gets its code as a property, by which the test finds it again. "undeclared"
        // has no matching property in the page and must not stop the page from loading.
        return std::make_unique<PendingTask<UiResult>>(window.port().pushPage(
            {url, {{"title", "历史净值 " + code}, {"code", code}, {"undeclared", 1}}}));
    };
    auto first = push("000001");
    auto second = push("110011");
    // Waiting for the second page is enough: it was pushed last, and the first is expected to
    // stand below it.
    ASSERT_TRUE(processEventsUntil([&] { return findWith(kit, "portPage", "code", "110011") != nullptr; }));
    EXPECT_TRUE(layer->isVisible());
    QQuickItem* top = findWith(kit, "portPage", "code", "110011");
    EXPECT_EQ(findVisual(top, "portPageTitle")->property("text").toString(), "历史净值 110011");
    EXPECT_EQ(findVisual(top, "pageCode")->property("text").toString(), "110011");

    // Back ends the top page dismissed; the page below stands.
    kit.click(findVisual(top, "portPageBack"));
    ASSERT_TRUE(second->wait());
    EXPECT_FALSE(second->get().accepted);
    // The lower request must still be pending: back ends one page, not the whole stack.
    EXPECT_FALSE(first->isDone());
    QQuickItem* below = findWith(kit, "portPage", "code", "000001");
    ASSERT_NE(below, nullptr);
    EXPECT_TRUE(below->isVisible());

    // Escape is back too.
    QTest::keyClick(kit.window(), Qt::Key_Escape);
    ASSERT_TRUE(first->wait());
    EXPECT_FALSE(first->get().accepted);
    EXPECT_FALSE(layer->isVisible());

    // A page that accepts while another stands above it: both close, the upper one dismissed.
    auto lower = push("000002");
    auto upper = push("000003");
    ASSERT_TRUE(processEventsUntil([&] { return findWith(kit, "portPage", "code", "000003") != nullptr; }));
    // Calls the page's QML function directly, since the covered page cannot be clicked. Its
    // argument has no declared type, so it is passed as a QVariant.
    QMetaObject::invokeMethod(findWith(kit, "portPage", "code", "000002"), "accept",
                              Q_ARG(QVariant, QStringLiteral("已保存")));
    ASSERT_TRUE(lower->wait());
    ASSERT_TRUE(upper->wait());
    EXPECT_TRUE(lower->get().accepted);
    EXPECT_EQ(lower->get().value.toString(), QStringLiteral("已保存"));
    EXPECT_FALSE(upper->get().accepted);
    EXPECT_FALSE(layer->isVisible());
    // The port's count is already zero here, while the page items may take a few more events to
    // disappear; hence the wait on the next line.
    EXPECT_EQ(window.port().openCount(), 0);
    ASSERT_TRUE(processEventsUntil([&] { return findWith(kit, "portPage", nullptr, {}) == nullptr; }));

    // The flow's side ends a page too (the window going away).
    auto abandoned = push("000004");
    // The page must be showing before it is dismissed, or the test would not cover closing a
    // visible page.
    ASSERT_TRUE(processEventsUntil([&] { return layer->isVisible(); }));
    window.port().dismissAll();
    ASSERT_TRUE(abandoned->wait());
    EXPECT_FALSE(abandoned->get().accepted);
    EXPECT_FALSE(layer->isVisible());
}

TEST(KitPortPages, AProgressDialogIgnoresTheUserAndClosesWithItsHandle) {
    PortWindow window;
    KitWindow& kit = window.kit();
    ASSERT_NE(kit.window(), nullptr);
    // The returned handle owns the dialog: it stays open for as long as the handle lives.
    std::unique_ptr<UiProgress> progress = window.port().showProgress(QStringLiteral("正在识别截图"));
    QObject* dialog = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        dialog = kit.find("progressDialog");
        return dialog && isOpen(dialog);
    }));
    // A popup is not an item itself, so the search through the item tree starts at its content
    // item.
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    QQuickItem* text = findVisual(content, "progressText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("正在识别截图"));
    // The button exists but is hidden, so the dialog offers the user nothing to confirm.
    EXPECT_FALSE(findVisual(content, "dialogConfirmButton")->isVisible());

    // Tries three ways a dialog usually closes: Escape, Return and a click near the window's
    // corner, outside the dialog.
    QTest::keyClick(kit.window(), Qt::Key_Escape);
    QTest::keyClick(kit.window(), Qt::Key_Return);
    QTest::mouseClick(kit.window(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::qWait(50);
    EXPECT_TRUE(isOpen(dialog));

    progress->setText(QStringLiteral("正在识别截图 2/3"));
    // Checked without processing events, so the new text must reach the open dialog at once.
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("正在识别截图 2/3"));
    progress.reset();
    ASSERT_TRUE(processEventsUntil([&] { return kit.find("progressDialog") == nullptr; }));
    EXPECT_EQ(window.port().progressCount(), 0);
}

TEST(KitPortPages, TheDatePickerKeepsWeekdayColumnsAndPicksOnlyDaysInItsRange) {
    PortWindow window;
    KitWindow& kit = window.kit();
    ASSERT_NE(kit.window(), nullptr);
    // Days can be picked from 10 January to 2 March 2026.
    PendingTask<UiResult> answer(window.port().request(
        UiRequest::datePicker("买入日期", "", "2026-03-02", "2026-01-10", "2026-03-02")));
    QObject* dialog = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        dialog = kit.find("datePickerDialog");
        return dialog && isOpen(dialog);
    }));
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    // Finds a day's cell by the date in its name. Changing the month replaces what is shown, so
    // cells are looked up anew each time and not kept.
    const auto day = [&](const char* date) {
        return findVisual(content, QStringLiteral("datePickerDay_") + date);
    };
    const auto sceneX = [](QQuickItem* item) { return item->mapToScene({0, 0}).x(); };
    EXPECT_EQ(findVisual(content, "datePickerTitle")->property("text").toString(), "2026年3月");
    // 1 March 2026 is a Sunday: the last column; 2 March (today, the last date) starts the next row.
    ASSERT_TRUE(day("2026-03-01") && day("2026-03-02"));
    // Weeks start on Monday, so the Sunday cell lies six columns to the right of the Monday cell;
    // 200 pixels is well past one column and rules out a plain row of consecutive days.
    EXPECT_GT(sceneX(day("2026-03-01")), sceneX(day("2026-03-02")) + 200);
    EXPECT_FALSE(day("2026-03-03")->isEnabled());
    EXPECT_TRUE(dialog->property("canSubmit").toBool()); // today is picked

    // Two steps back, from March through February to January.
    kit.click(findVisual(content, "datePickerPrevious"));
    kit.click(findVisual(content, "datePickerPrevious"));
    ASSERT_NE(day("2026-01-09"), nullptr);
    EXPECT_FALSE(day("2026-01-09")->isEnabled());
    // January holds the first allowed day, so there is no earlier month to go to.
    EXPECT_FALSE(findVisual(content, "datePickerPrevious")->isEnabled());
    kit.click(day("2026-01-09")); // outside the range: nothing picked
    kit.click(day("2026-01-20"));
    // Confirming returns the 20th as an ISO date, so the click on the disabled 9th left no trace.
    kit.click(findVisual(content, "dialogConfirmButton"));
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.get().accepted);
    EXPECT_EQ(answer.get().value.toString(), QStringLiteral("2026-01-20"));
}

TEST(KitText, OutsideTextWithMarkupShowsLiterally) {
    // Must stay equal to the text in the QML below, because its width is what the drawn text is
    // measured against.
    const QString markup = QStringLiteral("<img src=\"https://example.com/x.png\"><b>易方达</b>");
    KitWindow kit(R"(
        PlainText { objectName: "outside"; text: '<img src="https://example.com/x.png"><b>易方达</b>' }
    )");
    ASSERT_NE(kit.window(), nullptr);
    auto* text = kit.find<QQuickItem>("outside");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("textFormat").toInt(), 0); // Text.PlainText
    // Drawn as characters: as wide as the literal string, tags included.
    const QFontMetricsF metrics(text->property("font").value<QFont>());
    // Uses the item's own font, so both widths come from the same metrics. If the tags were
    // interpreted, their characters would not be drawn and the text would be far narrower; 2
    // pixels allow for rounding.
    EXPECT_NEAR(text->property("contentWidth").toDouble(), metrics.horizontalAdvance(markup), 2.0);
}

TEST(KitHeaders, ThemeIconFollowsTheModeAndBlankSubtitlesHide) {
    // The blank subtitle holds two spaces and a tab, which must count as empty. The long title
    // gets 160 pixels so that it cannot fit on one line.
    KitWindow kit(R"(
        Column { width: 300
            MobileWebHeader { objectName: "darkHeader"; width: 300; themeMode: "dark" }
            MobileWebHeader { objectName: "lightHeader"; width: 300; themeMode: "coral-ivory" }
            PageSubHeader { objectName: "blank"; width: 300; title: "我的"; subtitle: "  \t" }
            PageSubHeader { objectName: "long"; width: 160; title: "一个很长很长很长很长很长的标题不会换行"
                subtitle: "登录、同步、刷新和版本管理" }
        }
    )");
    ASSERT_NE(kit.window(), nullptr);
    // Returns the icon name of the theme button inside the named header.
    const auto themeIcon = [&](const char* header) {
        auto* button = kit.find(QString::fromLatin1(header))->findChild<QQuickItem*>("headerThemeButton");
        return button->property("iconName").toString();
    };
    EXPECT_EQ(themeIcon("darkHeader"), QStringLiteral("moon"));
    EXPECT_EQ(themeIcon("lightHeader"), QStringLiteral("sun"));

    auto* blank = kit.find("blank");
    EXPECT_FALSE(blank->findChild<QQuickItem*>("subHeaderSubtitle")->isVisible());
    EXPECT_TRUE(blank->findChild<QQuickItem*>("subHeaderTitle")->isVisible());
    auto* longTitle = kit.find("long")->findChild<QQuickItem*>("subHeaderTitle");
    // One line and truncated together mean the title was cut short rather than wrapped or left to
    // run past its box.
    EXPECT_EQ(longTitle->property("lineCount").toInt(), 1);
    EXPECT_TRUE(longTitle->property("truncated").toBool());
}

// The header's logo is drawn without Image (whose first use loads every image-format plugin): it
// must show what an Image with PreserveAspectFit and smoothing shows, in square and other boxes.
TEST(KitPictures, AResourcePictureShowsWhatAnImageShows) {
    struct Case {
        int width;
        int height;
        const char* sourceSize;
    };
    // A square, a wide and a tall box. A square picture fits 80 by 38 as 38 by 38 with 21 pixels
    // free on each side, so wrong centring or stretching shows up in the pixels.
    const Case cases[] = {
        {38, 38, "Qt.size(76, 76)"},
        {80, 38, "Qt.size(76, 76)"},
        {38, 60, "Qt.size(76, 76)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.sourceSize);
        // One size text serves both items, so they cannot drift apart. They start 100 pixels apart
        // and the widest box is 80, so they never overlap.
        const QByteArray size = "width: " + QByteArray::number(c.width) +
                                "; height: " + QByteArray::number(c.height) + "; sourceSize: " + c.sourceSize;
        KitWindow kit(
            "color: \"#ffffff\"\n"
            "Image { x: 10; y: 10; " +
            size +
            "; source: \"qrc:/Varnelo/assets/images/app-logo.png\"; fillMode: Image.PreserveAspectFit; "
            "smooth: true }\n"
            "ResourcePicture { objectName: \"picture\"; x: 110; y: 10; " +
            size + "; source: \"qrc:/Varnelo/assets/images/app-logo.png\" }");
        ASSERT_NE(kit.window(), nullptr);
        auto* picture = kit.find<QQuickItem>(QStringLiteral("picture"));
        ASSERT_NE(picture, nullptr);
        // Read at its polish.
        ASSERT_TRUE(processEventsUntil([&] { return picture->implicitWidth() > 0; }));
        // Both pictures are cut from the same grab and were therefore rendered under the same
        // conditions.
        const QImage shown = kit.window()->grabWindow();
        const QImage image = shown.copy(10, 10, c.width, c.height).convertToFormat(QImage::Format_ARGB32);
        const QImage drawn = shown.copy(110, 10, c.width, c.height).convertToFormat(QImage::Format_ARGB32);
        int differing = 0;
        int worst = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const QRgb a = image.pixel(x, y);
                const QRgb b = drawn.pixel(x, y);
                // The gap is the largest difference in one channel: (200, 100, 50) against (201,
                // 98, 50) gives 2, which still passes.
                const int gap = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                          std::abs(qBlue(a) - qBlue(b))});
                worst = std::max(worst, gap);
                differing += gap > 0 ? 1 : 0;
            }
        }
        // Small rounding differences between the two ways of drawing are allowed. The number of
        // differing pixels is just reported, not limited.
        EXPECT_LE(worst, 2) << differing << " pixels differ";
        // The logo is there, not the page's white.
        EXPECT_NE(drawn.pixel(c.width / 2, c.height / 2), qRgb(255, 255, 255));
    }
}

// The picture is read with the format its suffix names (no plugin is asked for others); a file
// without a suffix, or whose suffix names another format, is still read by what it holds.
TEST(KitPictures, AResourcePictureReadsWhatTheFileHoldsWhateverItsName) {
    QFile logo(QStringLiteral(":/Varnelo/assets/images/app-logo.png"));
    ASSERT_TRUE(logo.open(QIODevice::ReadOnly));
    const QByteArray bytes = logo.readAll();
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The same PNG bytes under a fitting suffix, no suffix, a suffix of another format and an
    // upper-case suffix.
    for (const char* name : {"app-logo.png", "app-logo", "app-logo.jpg", "app-logo.PNG"}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile copy(path);
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        ASSERT_EQ(copy.write(bytes), bytes.size());
        // The bytes must be on disk before the picture opens the file.
        copy.close();
        KitWindow kit("ResourcePicture { objectName: \"picture\"; width: 38; height: 38; "
                      "sourceSize: Qt.size(76, 76) }");
        ASSERT_NE(kit.window(), nullptr);
        auto* picture = kit.find<QQuickItem>(QStringLiteral("picture"));
        ASSERT_NE(picture, nullptr);
        // The picture starts without a source and gets it after the window is up, so a later
        // change of source must also trigger a read.
        picture->setProperty("source", QUrl::fromLocalFile(path));
        ASSERT_TRUE(processEventsUntil([&] { return picture->implicitWidth() > 0; }));
        // The implicit size follows sourceSize (76), not the 38-pixel box the picture is drawn in.
        EXPECT_EQ(picture->implicitWidth(), 76);
        EXPECT_EQ(picture->implicitHeight(), 76);
    }
}

} // namespace
} // namespace varnelo
