#pragma once

#include "app/config/app_env.h"
#include "core/json/json.h"
#include "fakes/fund_data_fake.h"
#include "fakes/ocr_fake.h"
#include "fakes/supabase_fake.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

namespace varnelo {
class Clock;
class KeyValueStore;
} // namespace varnelo

namespace varnelo::testing {

// The outside world of a fake-services run, in this process: the backend fake and the fund-data
// fake on loopback (the latter also playing the web API's screenshot recognition), the fund-data
// fixtures extended with every fund of the fixture account and its "otherFunds", and the build
// settings pointing at both while it lives. Development, review and UI tests only.
class FakeServicesWorld {
public:
    explicit FakeServicesWorld(Clock& clock);
    ~FakeServicesWorld();

    // Listens on loopback (port 0: any free port) and puts the settings in place. False on failure.
    bool start();

    // The fixture account (tests/uikit/fixtures/fixture_account.json): its e-mail and its business
    // document. Screen issues extend the file.
    static Json fixtureAccount();

    // Adds the fixture account's user with its document in the cloud (as another device left it);
    // gives the user id.
    std::string seedFixtureAccount();
    // Keeps a signed-in session of the user in `store`, where the next bootstrap finds it.
    void storeSession(KeyValueStore& store, const std::string& userId);

    // The fixture screenshot (tests/uikit/fixtures/alipay_holdings_screenshot.png): an Alipay
    // holdings page that the recognition reads as 招商中证白酒指数(LOF)A and 易方达蓝筹精选混合 with
    // amounts and gains, and 华夏成长混合 (not in the account) without an amount. Any other image is
    // read the same way, so an import by hand finds these funds too.
    static QByteArray fixtureScreenshot();

    // Fills `folder` with the fund-data fake's fixtures, extended so that every fund of `funds` (records
    // with code, name, gsz, gszzl, gztime, dwjz, jzrq and zzl) gets an estimate from sources 1 to 3 and
    // its official NAV; funds the fixtures already cover keep theirs. False when a file failed.
    static bool writeFundFixtures(const QString& folder, const Json& funds);

    SupabaseFake& backend() { return *backend_; }
    FundDataFake& market() { return *market_; }
    // The recognition routes on the market fake, accepting the backend's sessions.
    OcrRecognitionRoutes& ocr() { return ocr_; }
    // The build settings of the run: backend, web API and every fund-data host on the fakes.
    const AppEnvSettings& settings() const { return settings_; }

private:
    Clock& clock_;
    QTemporaryDir fixtures_;
    std::unique_ptr<SupabaseFake> backend_;
    std::unique_ptr<FundDataFake> market_;
    OcrRecognitionRoutes ocr_;
    AppEnvSettings settings_;
    std::optional<AppEnv::ScopedOverride> override_;
};

} // namespace varnelo::testing
