/*
 * Covers two places where text is handed to the desktop: links opened in the browser and the Exec
 * line of an autostart entry. Link cases run against a fake host that records opened URLs, with
 * the log captured to check refusals. Autostart cases compare the generated text directly.
 */
#include "core/platform/host_platform.h"

#include "core/platform/xdg_autostart.h"
#include "support/fake_host_platform.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

TEST(OpenWebLink, HandsOnlyHttpsLinksToTheBrowser) {
    struct Case {
        const char* link;
        const char* opened; // nullptr: refused
    };
    // Accepted links may arrive changed: outer spaces are trimmed and scheme and host are
    // lowercased, while percent escapes stay encoded. Plain http passes only for the loopback
    // hosts.
    const Case cases[] = {
        {"https://downloads.example.com/varnelo-1.3.0.exe",
         "https://downloads.example.com/varnelo-1.3.0.exe"},
        {"  https://example.com/a?x=1  ", "https://example.com/a?x=1"},
        {"HTTPS://Example.com/x", "https://example.com/x"},
        {"https://example.com/%E4%B8%AD", "https://example.com/%E4%B8%AD"},
        // Tests serve the download from a loopback fake.
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"http://localhost/x", "http://localhost/x"},
        {"http://example.com/x", nullptr},
        {"file:///C:/Windows/System32/calc.exe", nullptr},
        {"ms-msdt:/id PCWDiagnostic /skip force", nullptr},
        {"search-ms:query=setup&crumb=location:\\\\attacker\\share", nullptr},
        {"javascript:alert(1)", nullptr},
        {"ftp://example.com/varnelo.exe", nullptr},
        {"https:///no-host", nullptr},
        {"//example.com/x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // A fresh host and log for each case keep the counts below from including earlier links.
        FakeHostPlatform host;
        LogCapture log;
        const bool opened = openWebLink(host, c.link);
        if (c.opened) {
            EXPECT_TRUE(opened);
            ASSERT_EQ(host.openedUrls().size(), 1u);
            EXPECT_EQ(host.openedUrls()[0], QString::fromUtf8(c.opened));
            EXPECT_FALSE(log.contains(QStringLiteral("已拒绝打开")));
        } else {
            EXPECT_FALSE(opened);
            EXPECT_TRUE(host.openedUrls().empty());
            // A refusal must leave exactly one log line, so it is neither silent nor reported
            // twice.
            EXPECT_EQ(log.lines().filter(QStringLiteral("已拒绝打开")).size(), 1);
        }
    }
}

TEST(XdgAutostart, ExecLineQuotesAndEscapesTheProgramPath) {
    struct Case {
        QString path;
        QString exec;
    };
    // Two layers of escaping add up. Inside the quotes, a quote, dollar, backtick or backslash
    // gets a backslash before it; the entry file's own string escaping then doubles every
    // backslash. So $ ends up behind two backslashes, and one backslash becomes four. A percent
    // sign is doubled because it would otherwise start a field code, and a newline becomes \n.
    const Case cases[] = {
        {QStringLiteral("/opt/Varnelo/Varnelo"), QStringLiteral("\"/opt/Varnelo/Varnelo\"")},
        {QStringLiteral("/home/li lei/应用/Varnelo"), QStringLiteral("\"/home/li lei/应用/Varnelo\"")},
        {QStringLiteral("/tmp/a\"b"), QStringLiteral("\"/tmp/a\\\\\"b\"")},
        {QStringLiteral("/tmp/$HOME/x"), QStringLiteral("\"/tmp/\\\\$HOME/x\"")},
        {QStringLiteral("/tmp/`id`"), QStringLiteral("\"/tmp/\\\\`id\\\\`\"")},
        {QStringLiteral("/tmp/back\\slash"), QStringLiteral("\"/tmp/back\\\\\\\\slash\"")},
        {QStringLiteral("/tmp/100%u"), QStringLiteral("\"/tmp/100%%u\"")},
        {QStringLiteral("/tmp/a\nb"), QStringLiteral("\"/tmp/a\\nb\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(XdgAutostart::execValue(c.path), c.exec);
        // Requiring a newline on both sides shows that the value fills one whole line, even for
        // the path that contains a line break.
        EXPECT_TRUE(
            XdgAutostart::entryText(c.path).contains(QStringLiteral("\nExec=") + c.exec + QLatin1Char('\n')));
    }
}
