#include "app/theme/app_palette.h"
#include "app/widgets/qml_ui_port.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <QFontMetricsF>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace varnelo {
namespace {

using testing::FakeClock;
using testing::PendingTask;
using testing::processEventsUntil;

// A window made of kit components, loaded from QML text with the palette installed.
class KitWindow {
public:
    explicit KitWindow(const QByteArray& body, const QString& mode = QStringLiteral("steel-blue"))
        : palette_(clock_, mode) {
        engine_.addImportPath(QStringLiteral("qrc:/"));
        AppPalette::installInto(engine_, palette_);
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Varnelo\n"
                          "ApplicationWindow { id: root; width: 640; height: 480; visible: true\n" +
                              body + "\n}",
                          QUrl(QStringLiteral("qrc:/kit_test.qml")));
        root_.reset(component.create());
        if (!root_) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        window_ = qobject_cast<QQuickWindow*>(root_.get());
        window_->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_));
    }

    QQuickWindow* window() const { return window_; }
    QQmlEngine& engine() { return engine_; }
    template <typename T = QObject>
    T* find(const QString& name) const {
        return window_ ? window_->findChild<T*>(name) : nullptr;
    }

    void click(QQuickItem* item) const {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }

private:
    FakeClock clock_{testing::utcInstant(2026, 3, 2)};
    QQmlApplicationEngine engine_;
    AppPalette palette_;
    std::unique_ptr<QObject> root_;
    QQuickWindow* window_ = nullptr;
};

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
    kit.window()->setProperty("port", QVariant::fromValue(static_cast<QObject*>(&port)));

    PendingTask<UiResult> answer(port.request(UiRequest::textInput("分组名称", "新的名称", "稳健")));
    QObject* dialog = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        dialog = kit.find("textInputDialog");
        return dialog && isOpen(dialog);
    }));
    auto* field = dialog->findChild<QQuickItem*>("textInputField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("稳健"));
    field->setProperty("text", QStringLiteral("成长"));
    kit.click(dialog->findChild<QQuickItem*>("dialogConfirmButton"));
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.get().accepted);
    EXPECT_EQ(answer.get().value.toString(), QStringLiteral("成长"));

    PendingTask<UiResult> dismissed(port.request(UiRequest::confirm("删除", "确定删除吗？", "删除")));
    ASSERT_TRUE(processEventsUntil([&] {
        QObject* confirm = kit.find("confirmDialog");
        return confirm && isOpen(confirm);
    }));
    port.dismissAll();
    ASSERT_TRUE(dismissed.wait());
    EXPECT_FALSE(dismissed.get().accepted);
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
    QTest::qWait(50);
    EXPECT_FALSE(forced.isDone());
    QTest::keyClick(kit.window(), Qt::Key_Return);
    ASSERT_TRUE(forced.wait());
    EXPECT_TRUE(forced.get().accepted);
}

TEST(KitText, OutsideTextWithMarkupShowsLiterally) {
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
    EXPECT_NEAR(text->property("contentWidth").toDouble(), metrics.horizontalAdvance(markup), 2.0);
}

TEST(KitHeaders, ThemeIconFollowsTheModeAndBlankSubtitlesHide) {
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
    EXPECT_EQ(longTitle->property("lineCount").toInt(), 1);
    EXPECT_TRUE(longTitle->property("truncated").toBool());
}

} // namespace
} // namespace varnelo
