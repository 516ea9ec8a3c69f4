#pragma once

#include "app/config/app_env.h"
#include "fakes/fake_http_server.h"

#include <QString>
#include <functional>

#include <map>

namespace varnelo::testing {

// One loopback fake for every outside host of the fund-data layer: the product web API, the four
// Eastmoney hosts (fund site, F10 JSON API, F10 archive pages, fund search), Tiantian Fund, Sina
// Finance and Tonghuashun. Their paths do not collide, so one port plays all of them. Replies come
// from the fixture folder (tests/fakes/fixtures; see README.md), falling back to the captured real
// replies of tests/fixtures/real where fixtures/real_replies.json says so.
class FundDataFake : public FakeHttpServer {
public:
    static constexpr const char* kDefaultAccessToken = "fake-access-token";

    explicit FundDataFake(Clock& clock = Clock::system(), QString fixturesDir = defaultFixturesDir(),
                          QString realFixturesDir = defaultRealFixturesDir());

    static QString defaultFixturesDir();
    static QString defaultRealFixturesDir();

    // Build settings with the web API and every fund-data host pointing at this fake (for
    // AppEnv::ScopedOverride). Listen first.
    AppEnvSettings settings() const;
    // Every fund-data host pointing at this fake, as FundApiService takes them. Listen first.
    FundDataHosts hosts() const;

    // The bearer token the consecutive-trends endpoint accepts.
    void setAccessToken(QString token) { accessToken_ = std::move(token); }
    // Checks bearer tokens with `check` instead of the one fixed token (a backend fake's sessions).
    void setAccessTokenCheck(std::function<bool(const QString&)> check) { tokenCheck_ = std::move(check); }

    // A fixture file by its path inside the fixture folder (or its real-reply alias); empty when
    // there is none. Files are read once.
    QByteArray fixture(const QString& relativePath) const;
    // A fixture file decoded as JSON; null when missing or invalid. Decoded once: screen tests ask for
    // the same files on every request, and decoding them again was a large share of a sanitized run.
    const Json& fixtureJson(const QString& relativePath) const;

private:
    void _addWebApiRoutes();
    void _addEastmoneyRoutes();
    void _addQuoteRoutes();
    // NAV rows of a fund (newest first), from its F10 fixture or its per-fund script; built once.
    const Json& _navRows(const QString& code) const;

    QString fixturesDir_;
    QString realFixturesDir_;
    QString accessToken_ = QString::fromLatin1(kDefaultAccessToken);
    std::function<bool(const QString&)> tokenCheck_;
    mutable std::map<QString, QByteArray> files_;
    mutable std::map<QString, Json> decoded_;
    mutable std::map<QString, Json> navRows_;
};

} // namespace varnelo::testing
