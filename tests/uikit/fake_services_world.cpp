/*
 * Stands up the backend and market servers from fixture files and points the app settings at them.
 * start() extends a copy of the fund fixtures, gets both servers listening, lets the market check
 * tokens against the backend's sessions, and overrides the settings last. seedFixtureAccount() and
 * storeSession() use the backend that start() creates, so they come after it. Both sign in through
 * a SupabaseClient with a session the backend issues, and differ in which store keeps it.
 */
#include "uikit/fake_services_world.h"

#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_client.h"
#include "data/services/sync/user_config_sync_service.h"
#include "support/fake_key_value_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace varnelo::testing {

namespace {

// A file that cannot be opened and text that does not parse both give null JSON, so callers test
// the type of the result.
Json _readJsonFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    return parseJson(file.readAll().toStdString()).value_or(Json(nullptr));
}

bool _writeJsonFile(const QString& path, const Json& value) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const std::string text = dumpJson(value);
    return file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

// A source folder without files counts as copied; the first file that fails stops the copy and
// leaves the earlier ones in place.
bool _copyTree(const QString& from, const QString& to) {
    QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString source = files.next();
        // The cut keeps the separator: from "/a", the file "/a/web_api/x.json" becomes `to` +
        // "/web_api/x.json". So `from` must have no trailing slash.
        const QString target = to + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy does not overwrite, so a file already present in the target makes the whole
        // copy fail.
        if (!QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

} // namespace

FakeServicesWorld::FakeServicesWorld(Clock& clock)
    : clock_(clock) {}

FakeServicesWorld::~FakeServicesWorld() {
    // Ends the override while both servers still exist, whatever order the members are declared
    // in.
    override_.reset();
}

Json FakeServicesWorld::fixtureAccount() {
    return _readJsonFile(QStringLiteral(VARNELO_UIKIT_FIXTURES_DIR "/fixture_account.json"));
}

QByteArray FakeServicesWorld::fixtureScreenshot() {
    QFile file(QStringLiteral(VARNELO_UIKIT_FIXTURES_DIR "/alipay_holdings_screenshot.png"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool FakeServicesWorld::start() {
    const Json account = fixtureAccount();
    // A missing or malformed account file arrives here as null, which is not an object.
    if (!fixtures_.isValid() || !account.is_object()) {
        return false;
    }
    // A copy that can grow: the other funds need market data too, though the account's document
    // does not hold them.
    Json funds = jsonField(jsonField(account, "document"), "funds");
    for (const Json& other : jsonField(account, "otherFunds")) {
        funds.push_back(other);
    }
    // The set is complete before the market fake is given the folder.
    if (!writeFundFixtures(fixtures_.path(), funds)) {
        return false;
    }
    backend_ = std::make_unique<SupabaseFake>(clock_);
    market_ = std::make_unique<FundDataFake>(clock_, fixtures_.path());
    if (!backend_->listen() || !market_->listen()) {
        return false;
    }
    // The trend endpoint of the web API honours the backend's sessions, as the real one does.
    market_->setAccessTokenCheck([backend = backend_.get()](const QString& token) {
        // Captured as a raw pointer: backend_ is declared before market_ and ocr_, so it is
        // destroyed after both holders of these checks.
        return backend->acceptsAccessToken(token.toStdString());
    });
    // The screenshot recognition lives on the web API too.
    ocr_.setAccessTokenCheck([backend = backend_.get()](const QString& token) {
        return backend->acceptsAccessToken(token.toStdString());
    });
    ocr_.addScreenshotFixture(fixtureScreenshot(), QStringLiteral("fixture_account_alipay"));
    ocr_.setAnyImageFixture(QStringLiteral("fixture_account_alipay"));
    ocr_.mountOn(*market_);
    // The market's settings are the base; only the three Supabase fields are then taken from the
    // backend.
    settings_ = market_->settings();
    const AppEnvSettings backend = backend_->settings();
    settings_.supabaseUrl = backend.supabaseUrl;
    settings_.supabaseAnonKey = backend.supabaseAnonKey;
    settings_.supabaseAnonToken = backend.supabaseAnonToken;
    // Registration lives on the backend fake; the fund data of the web API on the market fake.
    override_.emplace(settings_);
    return true;
}

bool FakeServicesWorld::writeFundFixtures(const QString& folder, const Json& funds) {
    if (!_copyTree(FundDataFake::defaultFixturesDir(), folder)) {
        return false;
    }
    const QString valuationPath = folder + QStringLiteral("/web_api/valuation.json");
    const QString realNavPath = folder + QStringLiteral("/web_api/real_nav.json");
    Json valuations = _readJsonFile(valuationPath);
    Json realNavs = _readJsonFile(realNavPath);
    for (const Json& fund : funds) {
        const std::string code = jsonField(fund, "code").get<std::string>();
        // This also covers a code listed twice in `funds`: the second record finds the first one's
        // entry and changes nothing.
        if (!valuations.contains(code)) {
            Json bySource = Json::object();
            for (int source = 1; source <= 3; ++source) {
                // For source 2 the key is the string "2", dataSource the number 2 and
                // valuationSource "fake_ds2"; the estimate itself is the same under all three.
                bySource[std::to_string(source)] = Json{
                    {"fundcode", code},
                    {"name", jsonField(fund, "name")},
                    {"gsz", jsonField(fund, "gsz")},
                    {"gszzl", jsonField(fund, "gszzl")},
                    {"gztime", jsonField(fund, "gztime")},
                    {"dataSource", source},
                    {"valuationSource", "fake_ds" + std::to_string(source)},
                };
            }
            valuations[code] = std::move(bySource);
        }
        // Checked apart from the estimates, so a fund that the fixtures cover in one file only
        // still gets its entry in the other.
        if (!realNavs.contains(code)) {
            realNavs[code] = Json{
                {"fundcode", code},
                {"name", jsonField(fund, "name")},
                {"dwjz", jsonField(fund, "dwjz")},
                {"jzrq", jsonField(fund, "jzrq")},
                {"zzl", jsonField(fund, "zzl")},
            };
        }
    }
    return _writeJsonFile(valuationPath, valuations) && _writeJsonFile(realNavPath, realNavs);
}

std::string FakeServicesWorld::seedFixtureAccount() {
    const Json account = fixtureAccount();
    const std::string userId = backend_->addUser(jsonField(account, "email").get<std::string>());
    // The document arrives as another device would have saved it.
    FakeKeyValueStore otherDevice;
    // This client's session goes into the throwaway store, so seeding does not sign the run itself
    // in.
    SupabaseClient client(backend_->clientConfig(), clock_,
                          std::make_unique<KeyValueSecretStore>(otherDevice));
    const Json session = backend_->issueSession(userId);
    // The session is set before the save, so the document is sent as this user.
    runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
    UserConfigSyncService facts(clock_, [&client] { return &client; });
    runTask(facts.savePayload("fixture-device", jsonField(account, "document"), userId));
    return userId;
}

void FakeServicesWorld::storeSession(KeyValueStore& store, const std::string& userId) {
    // The same kind of secret store that UiApp hands to bootstrap, over the caller's store: what
    // it writes there outlasts this local client.
    SupabaseClient client(backend_->clientConfig(), clock_, std::make_unique<KeyValueSecretStore>(store));
    const Json session = backend_->issueSession(userId);
    runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
}

} // namespace varnelo::testing
