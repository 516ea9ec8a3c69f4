/*
 * Checks the two halves of navigation: parsing a location into a page with its parameters, and the
 * router's page stack with the signals it sends. The parser works from the text and an optional
 * extra object and gives the unknown page for whatever does not fit. The router pushes known
 * pages, while an unknown location is logged and takes the stack back to the shell.
 */
#include "app/router/app_router.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

FundSummary routerFund(const std::string& code) {
    return FundSummary::fromJson(Json{{"code", code}, {"name", "基金" + code}});
}

TEST(AppRouterParse, LocationTable) {
    struct Case {
        const char* location;
        AppPage page;
        std::string code;
        std::optional<std::string> groupId;
        std::optional<std::string> platform;
    };
    // An absent parameter is null, but "platform=" is the empty string, and the two must stay
    // apart. Percent escapes are decoded in the path as well as in the query.
    const Case cases[] = {
        {"/", AppPage::home, "", {}, {}},
        {"/fund/000001?platform=alipay", AppPage::fundDetail, "000001", {}, "alipay"},
        {"/fund/000001/edit-holding?groupId=g1", AppPage::holdingEdit, "000001", "g1", {}},
        {"/fund/000001?groupId=%E6%A0%B8%E5%BF%83%20a&platform=", AppPage::fundDetail, "000001", "核心 a",
         ""},
        // A missing code is the empty code; values are not trimmed.
        {"/fund/", AppPage::fundDetail, "", {}, {}},
        {"/fund", AppPage::unknown, "", {}, {}},
        {"/fund/%20000001%20", AppPage::fundDetail, " 000001 ", {}, {}},
        {"/fund//edit-holding", AppPage::holdingEdit, "", {}, {}},
        {"/fund/000001/history", AppPage::unknown, "", {}, {}},
        {"/funds/000001", AppPage::unknown, "", {}, {}},
        {"https://example.com/fund/000001", AppPage::unknown, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const AppRoute route = parseAppLocation(QString::fromUtf8(c.location));
        EXPECT_EQ(route.page, c.page);
        // For an unknown page only the page itself is checked; its other fields are left open.
        if (c.page == AppPage::unknown) {
            continue;
        }
        EXPECT_EQ(route.code, c.code);
        EXPECT_EQ(route.groupId, c.groupId);
        EXPECT_EQ(route.platform, c.platform);
        EXPECT_FALSE(route.initialSummary.has_value());
    }
}

TEST(AppRouterParse, OnlyAFundSummaryExtraBecomesTheInitialSummaryOfTheDetailPage) {
    const FundSummary fund = routerFund("000001");
    EXPECT_EQ(parseAppLocation("/fund/000001", fund).initialSummary->identity(), fund.identity());
    // A bare code or raw JSON is not converted, and the edit page takes no summary even when a
    // real one is given.
    EXPECT_FALSE(parseAppLocation("/fund/000001", std::string("000001")).initialSummary.has_value());
    EXPECT_FALSE(parseAppLocation("/fund/000001", Json{{"code", "000001"}}).initialSummary.has_value());
    EXPECT_FALSE(parseAppLocation("/fund/000001/edit-holding", fund).initialSummary.has_value());
}

TEST(AppRouter, PushesPopsAndSendsAnUnknownLocationBackToTheShell) {
    AppRouter router;
    QSignalSpy pushed(&router, &AppRouter::pagePushed);
    QSignalSpy popped(&router, &AppRouter::pagesPopped);

    // The space in the group id shows that building the location and parsing it again give back
    // the same value.
    router.push(AppRouter::fundLocation(QStringLiteral("000001"), QStringLiteral("g 1")),
                routerFund("000001"));
    ASSERT_EQ(pushed.size(), 1);
    const QVariantMap arguments = pushed.at(0).at(0).toMap();
    EXPECT_EQ(arguments.value("page"), "fundDetail");
    EXPECT_EQ(arguments.value("code"), "000001");
    EXPECT_EQ(arguments.value("groupId"), "g 1");
    // A missing parameter is left out of the map and not passed as an empty value.
    EXPECT_FALSE(arguments.contains("platform"));
    EXPECT_TRUE(arguments.value("hasInitialSummary").toBool());
    router.push(QStringLiteral("/fund/000001/edit-holding"));
    // The shell counts as 1, so two pushed pages make 3.
    EXPECT_EQ(router.depth(), 3);

    router.pop();
    EXPECT_EQ(router.depth(), 2);
    {
        LogCapture logs;
        router.push(QStringLiteral("/nowhere"));
        EXPECT_EQ(logs.lines().size(), 1);
        EXPECT_TRUE(logs.contains(QStringLiteral("/nowhere")));
    }
    EXPECT_EQ(router.depth(), 1);
    // One signal from the pop and one from the unknown location.
    EXPECT_EQ(popped.size(), 2);
    EXPECT_EQ(popped.at(1).at(0).toInt(), 1);
    // At depth 1 this must change nothing, as the shell cannot be popped.
    router.pop();
    EXPECT_EQ(router.depth(), 1) << "the shell stays";
    EXPECT_EQ(router.location(), "/");
}

} // namespace
} // namespace varnelo::testing
