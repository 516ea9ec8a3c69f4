/*
 * Answers the requests of several fund data services from stored fixture files, all on one server.
 * The constructor registers the routes; a request then reads its file through fixture, which
 * caches the bytes, or fixtureJson, which caches the decoded form. Fund histories go through
 * _navRows, which falls back to rebuilding rows from the fund's script when no history reply is
 * stored. A missing or undecodable file turns into null JSON, which the routes answer with an
 * empty list, a null value or a 404. The caches are not refreshed here, so a file changed after
 * its first use goes unnoticed.
 */
#include "fakes/fund_data_fake.h"

#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "data/models/fund_models.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

namespace varnelo::testing {
namespace {

const QByteArray kScriptType = "application/javascript; charset=utf-8";

// Request values become file names only when they are plain codes or keys.
bool _safeName(const QString& name) {
    // One to 32 ASCII letters or digits: "000001" passes, while "../x" does not, since dots and
    // slashes could lead out of the fixtures directory.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z]{1,32}$"));
    return pattern.match(name).hasMatch();
}

std::string _text(const QString& text) {
    return text.toStdString();
}

FakeReply _envelope(const Json& data) {
    return FakeReply::json(Json{{"success", true}, {"data", data}});
}

FakeReply _notFound(const char* message) {
    return FakeReply::json(Json{{"success", false}, {"error", message}}, 404);
}

// The member of a JSON map fixture for `key`; null when absent.
Json _entry(const Json& map, const QString& key) {
    return jsonField(map, _text(key));
}

// The entries of a JSON map fixture for comma-separated codes, in the order asked, unknown ones left out.
Json _entriesFor(const Json& map, const QString& codes) {
    Json entries = Json::array();
    for (const QString& code : codes.split(QLatin1Char(','))) {
        // Spaces around a code are ignored, so "000001, 000002" finds both. A code asked twice is
        // returned twice.
        Json entry = _entry(map, code.trimmed());
        if (entry.is_object()) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// The value assigned to `name` by a per-fund script, decoded as JSON; null when absent.
Json _scriptVariable(const QByteArray& script, const char* name) {
    // The capture is lazy and ends at the first semicolon, and it may span lines: "var a = [1,2];"
    // gives "[1,2]". The name goes into the expression unescaped, so it has to be a plain
    // identifier.
    const QRegularExpression pattern(QStringLiteral("var\\s+%1\\s*=\\s*(.*?);").arg(QLatin1String(name)),
                                     QRegularExpression::DotMatchesEverythingOption);
    const auto match = pattern.match(QString::fromUtf8(script));
    if (!match.hasMatch()) {
        return {};
    }
    // A value that is not valid JSON gives null, the same as a missing variable.
    return parseJson(match.captured(1).toStdString()).value_or(Json());
}

QString _chinaDate(std::int64_t epochMillis, const char* format = "yyyy-MM-dd") {
    // The date is taken at a fixed offset of eight hours from UTC, whatever the zone of the
    // machine: 1704038400000 is 16:00 UTC on 2023-12-31 and gives "2024-01-01".
    return QDateTime::fromMSecsSinceEpoch(epochMillis, QTimeZone(8 * 3600)).toString(QLatin1String(format));
}

// The history rows of a per-fund script in the shape of the F10 history reply, newest first.
Json _rowsFromScript(const QByteArray& script) {
    const Json trend = _scriptVariable(script, "Data_netWorthTrend");
    const Json accumulated = _scriptVariable(script, "Data_ACWorthTrend");
    // The script keeps unit and accumulated values in two separate series; this map joins them by
    // their instant.
    std::map<std::int64_t, double> accumulatedByInstant;
    if (accumulated.is_array()) {
        for (const Json& point : accumulated) {
            // Each point has to be an [instant, value] pair of numbers; others, such as one with a
            // null value, are left out. A repeated instant keeps its last value.
            if (point.is_array() && point.size() >= 2 && point[0].is_number() && point[1].is_number()) {
                accumulatedByInstant[point[0].get<std::int64_t>()] = point[1].get<double>();
            }
        }
    }
    Json rows = Json::array();
    if (!trend.is_array()) {
        return rows;
    }
    // Walks the series backwards to put its last point first, the order _slice and the quote route
    // build on.
    for (auto it = trend.rbegin(); it != trend.rend(); ++it) {
        const Json& point = *it;
        // A point without a numeric instant and value cannot make a row, so it is dropped and the
        // row count shrinks with it.
        if (!point.is_object() || !jsonField(point, "x").is_number() || !jsonField(point, "y").is_number()) {
            continue;
        }
        const auto instant = point["x"].get<std::int64_t>();
        const double nav = point["y"].get<double>();
        // Only an equal instant matches. Without one the row is still made, with an empty "LJJZ".
        const auto found = accumulatedByInstant.find(instant);
        const Json& change = jsonField(point, "equityReturn");
        // Numbers are written as text with fixed decimals, four for values and two for the change:
        // 1.5 becomes "1.5000" and a change of 0.5 becomes "0.50". A missing change becomes an
        // empty string, not zero.
        rows.push_back(Json{
            {"FSRQ", _text(_chinaDate(instant))},
            {"DWJZ", _text(QString::number(nav, 'f', 4))},
            {"LJJZ",
             found == accumulatedByInstant.end() ? "" : _text(QString::number(found->second, 'f', 4))},
            {"SDATE", nullptr},
            {"ACTUALSYI", ""},
            {"NAVTYPE", "1"},
            {"JZZZL", change.is_number() ? _text(QString::number(change.get<double>(), 'f', 2)) : ""},
            {"SGZT", "开放申购"},
            {"SHZT", "开放赎回"},
            {"FHFCZ", ""},
            {"FHFCBZ", ""},
            {"DTYPE", nullptr},
            {"FHSP", jsonField(point, "unitMoney").is_string() ? point["unitMoney"] : Json("")},
        });
    }
    return rows;
}

// Missing, non-numeric, zero, negative and overflowing text all give the fallback. With a positive
// fallback the result is at least 1, which _slice needs for its page and size.
int _positiveInt(const QString& text, int fallback) {
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

Json _slice(const Json& rows, int page, int size) {
    Json slice = Json::array();
    // Pages count from 1: page 2 of size 20 starts at row 20 and ends with row 39. Page 0 would
    // wrap around in the unsigned arithmetic.
    const std::size_t start = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(size);
    // Stops at the end of the rows too, so the last page may be short and a page beyond it is
    // empty. Null instead of an array has size 0 and gives an empty slice.
    for (std::size_t i = start; i < rows.size() && i < start + static_cast<std::size_t>(size); ++i) {
        slice.push_back(rows[i]);
    }
    return slice;
}

// "var apidata=" and ";" put back around an archive reply stored without them.
QByteArray _archiveScript(QByteArray body) {
    // Leading white space is ignored in the test only; a body that already starts with the
    // assignment is returned unchanged.
    if (!body.trimmed().startsWith("var")) {
        body = "var apidata=" + body + ";";
    }
    return body;
}

} // namespace

// Only registers the routes; listen() still has to be called. The handlers keep `this`, so they
// read the fixtures and the token settings as they are when a request comes.
FundDataFake::FundDataFake(Clock& clock, QString fixturesDir, QString realFixturesDir)
    : FakeHttpServer(clock)
    , fixturesDir_(std::move(fixturesDir))
    , realFixturesDir_(std::move(realFixturesDir)) {
    _addWebApiRoutes();
    _addEastmoneyRoutes();
    _addQuoteRoutes();
}

QString FundDataFake::defaultFixturesDir() {
    // The directory is fixed when the program is built, so it does not depend on the working
    // directory.
    return QStringLiteral(VARNELO_FAKE_FIXTURES_DIR);
}

QString FundDataFake::defaultRealFixturesDir() {
    return QStringLiteral(VARNELO_REAL_FIXTURES_DIR);
}

// Every service gets the same address, and the request path alone tells them apart; a new route
// must therefore not clash with a path of another service. Call this after listen(), because the
// address contains the port.
AppEnvSettings FundDataFake::settings() const {
    const QString base = baseUrl();
    AppEnvSettings settings;
    settings.webApiBaseUrl = base;
    settings.eastmoneyFundBaseUrl = base;
    settings.eastmoneyF10ApiBaseUrl = base;
    settings.eastmoneyArchiveBaseUrl = base;
    settings.eastmoneySearchBaseUrl = base;
    settings.tiantianBaseUrl = base;
    settings.sinaBaseUrl = base;
    settings.tonghuashunApiBaseUrl = base;
    settings.tonghuashunSiteBaseUrl = base;
    return settings;
}

FundDataHosts FundDataFake::hosts() const {
    const QString base = withoutTrailingSlash(baseUrl());
    // Filled by position. All values are equal, so the order of the members makes no difference
    // here.
    return FundDataHosts{base, base, base, base, base, base, base, base, base};
}

// Looks in the cache, then in the fixtures directory, and last for an alias that names a file in
// the directory of real replies. Callers that build the path from request values check them with
// _safeName first.
QByteArray FundDataFake::fixture(const QString& relativePath) const {
    const auto cached = files_.find(relativePath);
    if (cached != files_.end()) {
        return cached->second;
    }
    static const QString kAliases = QStringLiteral("real_replies.json");
    QString path = QDir(fixturesDir_).filePath(relativePath);
    // The alias file itself is excluded. If it were missing, looking up its alias would need the
    // alias file again, and the calls would never end.
    if (!QFile::exists(path) && relativePath != kAliases) {
        const Json& aliases = fixtureJson(kAliases);
        const Json& alias = jsonField(aliases, _text(relativePath));
        // Without an alias the path is empty and no file is opened, so the content stays empty.
        path = alias.is_string()
                   ? QDir(realFixturesDir_).filePath(QString::fromStdString(alias.get<std::string>()))
                   : QString();
    }
    QByteArray content;
    if (QFile file(path); !path.isEmpty() && file.open(QIODevice::ReadOnly)) {
        content = file.readAll();
    }
    // An empty result is remembered as well, so a missing file is looked for only once.
    files_[relativePath] = content;
    return content;
}

// Hands out a reference into the cache, so large fixtures are not copied for each request.
const Json& FundDataFake::fixtureJson(const QString& relativePath) const {
    const auto cached = decoded_.find(relativePath);
    if (cached != decoded_.end()) {
        return cached->second;
    }
    const QByteArray content = fixture(relativePath);
    // An empty or malformed file is stored as null, so later calls do not parse it again. The
    // string view does not own its bytes; `content` keeps them alive during the parse.
    return decoded_[relativePath] =
               parseJson(std::string_view(content.constData(), static_cast<std::size_t>(content.size())))
                   .value_or(Json());
}

const Json& FundDataFake::_navRows(const QString& code) const {
    const auto cached = navRows_.find(code);
    if (cached != navRows_.end()) {
        return cached->second;
    }
    Json rows = Json::array();
    // A code that fails the check never reaches the file system and gets an empty history.
    if (_safeName(code)) {
        const Json& data = fixtureJson(QStringLiteral("eastmoney_f10_api/lsjz/%1.json").arg(code));
        const Json& stored = jsonField(data, "LSJZList");
        // A stored list wins even when it is empty; the script is read only when the history reply
        // has no array.
        rows = stored.is_array()
                   ? stored
                   : _rowsFromScript(fixture(QStringLiteral("fund_site/pingzhongdata/%1.js").arg(code)));
    }
    return navRows_[code] = std::move(rows);
}

void FundDataFake::_addWebApiRoutes() {
    // Before "/api/funds/{code}/valuation", which would take "ranking" for a code.
    route("GET", QStringLiteral("/api/funds/ranking/valuation"), [this](const FakeHttpRequest& request) {
        const Json& ranking = fixtureJson(QStringLiteral("web_api/ranking_valuation.json"));
        const int count = _positiveInt(request.queryValue(QStringLiteral("count")), 100);
        const int page = _positiveInt(request.queryValue(QStringLiteral("page")), 1);
        // "total" is the number stored in the fixture, not the length of the slice, so a client
        // can page on.
        return _envelope(Json{{"rows", _slice(jsonField(ranking, "rows"), page, count)},
                              {"total", jsonField(ranking, "total")},
                              {"fetchedAt", jsonField(ranking, "fetchedAt")}});
    });
    route("GET", QStringLiteral("/api/funds/refresh-state"), [this](const FakeHttpRequest& request) {
        return _envelope(_entriesFor(fixtureJson(QStringLiteral("web_api/refresh_state.json")),
                                     request.queryValue(QStringLiteral("codes"))));
    });
    route("GET", QStringLiteral("/api/funds/{code}/valuation"), [this](const FakeHttpRequest& request) {
        // The fixture is keyed by code and then by source. An unknown code and a known code
        // without the requested source both end in the 404.
        const Json byCode =
            _entry(fixtureJson(QStringLiteral("web_api/valuation.json")), request.param("code"));
        const Json data = _entry(byCode, request.queryValue(QStringLiteral("source")));
        return data.is_object() ? _envelope(data) : _notFound("暂无该基金的估值数据");
    });
    route("GET", QStringLiteral("/api/funds/{code}/real-nav"), [this](const FakeHttpRequest& request) {
        const Json data = _entry(fixtureJson(QStringLiteral("web_api/real_nav.json")), request.param("code"));
        return data.is_object() ? _envelope(data) : _notFound("暂无该基金的净值数据");
    });
    route(
        "GET", QStringLiteral("/api/funds/{code}/valuation-history"), [this](const FakeHttpRequest& request) {
            const Json rows =
                _entry(fixtureJson(QStringLiteral("web_api/valuation_history.json")), request.param("code"));
            const std::string start = _text(request.queryValue(QStringLiteral("start")));
            Json data = Json::array();
            for (const Json& row : rows.is_array() ? rows : Json::array()) {
                const Json& date = jsonField(row, "trade_date");
                // ISO dates sort as text in date order, so a plain string comparison will do:
                // "2024-01-31" is kept for a start of "2024-01-05". A row without a date is kept
                // only when no start was given.
                if (start.empty() || (date.is_string() && date.get<std::string>() >= start)) {
                    data.push_back(row);
                }
            }
            // An unknown code gets an empty list here, not a 404 as for the single-value routes.
            return _envelope(data);
        });
    route("GET", QStringLiteral("/api/funds/{code}/period-returns"), [this](const FakeHttpRequest& request) {
        const Json data =
            _entry(fixtureJson(QStringLiteral("web_api/period_returns.json")), request.param("code"));
        return data.is_object() ? _envelope(data) : _notFound("暂无该基金的阶段收益");
    });
    route("POST", QStringLiteral("/api/funds/consecutive-trends"), [this](const FakeHttpRequest& request) {
        const QByteArray authorization = request.header("Authorization");
        // When a token check is set it alone decides, and it gets the token without the "Bearer "
        // prefix. Otherwise the whole header has to equal the prefix followed by accessToken_.
        const bool accepted =
            tokenCheck_ ? authorization.startsWith("Bearer ") &&
                              tokenCheck_(QString::fromUtf8(authorization.mid(int(qstrlen("Bearer ")))))
                        : authorization == "Bearer " + accessToken_.toUtf8();
        if (!accepted) {
            return FakeReply::json(Json{{"success", false}, {"error", "登录状态已失效"}}, 401);
        }
        // A body that is not valid JSON counts as an empty object, so the reply succeeds with
        // three empty lists.
        const Json body = parseJson(request.body.toStdString()).value_or(Json::object());
        const Json& snapshots = fixtureJson(QStringLiteral("web_api/consecutive_trends.json"));
        const Json& known = jsonField(body, "knownVersions");
        Json results = Json::array();
        Json unchanged = Json::array();
        Json failed = Json::array();
        const Json& codes = jsonField(body, "codes");
        for (const Json& code : codes.is_array() ? codes : Json::array()) {
            const std::string text = code.is_string() ? code.get<std::string>() : std::string();
            const Json& snapshot = jsonField(snapshots, text);
            // Each code asked for lands in exactly one list: failed without a snapshot, unchanged
            // when the version the client sent equals the stored one, and otherwise results with
            // the full snapshot. If the client knows version "a" and the fixture has "b", the
            // snapshot is sent.
            if (!snapshot.is_object()) {
                failed.push_back(text);
            } else if (jsonField(known, text) == jsonField(snapshot, "version")) {
                unchanged.push_back(text);
            } else {
                results.push_back(snapshot);
            }
        }
        // Built by hand because this reply has its lists at the top level, where _envelope would
        // put them under "data".
        return FakeReply::json(Json{{"success", true},
                                    {"algorithmVersion", 7},
                                    {"results", results},
                                    {"unchangedCodes", unchanged},
                                    {"failedCodes", failed}});
    });
}

void FundDataFake::_addEastmoneyRoutes() {
    route("GET", QStringLiteral("/f10/lsjz"), [this](const FakeHttpRequest& request) {
        const QString code = request.queryValue(QStringLiteral("fundCode"));
        const int page = _positiveInt(request.queryValue(QStringLiteral("pageIndex")), 1);
        const int size = _positiveInt(request.queryValue(QStringLiteral("pageSize")), 20);
        const Json& rows = _navRows(code);
        // These are the values for funds without a stored reply; the loop below replaces those
        // that the fixture has.
        Json data = Json{{"LSJZList", _slice(rows, page, size)},
                         {"FundType", "001"},
                         {"SYType", nullptr},
                         {"isNewType", false},
                         {"Feature", "050"}};
        // Being static, it lets both branches below give a reference to a lasting object, so no
        // fixture is copied.
        static const Json kNoFixture;
        const Json& stored = _safeName(code)
                                 ? fixtureJson(QStringLiteral("eastmoney_f10_api/lsjz/%1.json").arg(code))
                                 : kNoFixture;
        for (const char* key : {"FundType", "SYType", "isNewType", "Feature"}) {
            if (stored.is_object() && stored.contains(key)) {
                data[key] = stored[key];
            }
        }
        // "TotalCount" covers the whole history and not just this page, so the client can work out
        // how many pages there are: 45 rows at a size of 20 make 3.
        return FakeReply::json(Json{{"Data", data},
                                    {"ErrCode", 0},
                                    {"ErrMsg", nullptr},
                                    {"TotalCount", rows.size()},
                                    {"Expansion", nullptr},
                                    {"PageSize", size},
                                    {"PageIndex", page}});
    });
    route("GET", QStringLiteral("/f10/JJPJ"), [this](const FakeHttpRequest& request) {
        const Json rating = _entry(fixtureJson(QStringLiteral("eastmoney_f10_api/jjpj.json")),
                                   request.queryValue(QStringLiteral("fundCode")));
        // A fund without a rating still gets a status of 200, with null data and a count of 0.
        return FakeReply::json(Json{{"Data", rating},
                                    {"ErrCode", 0},
                                    {"ErrMsg", nullptr},
                                    {"TotalCount", rating.is_object() ? 1 : 0},
                                    {"Expansion", nullptr},
                                    {"PageSize", 0},
                                    {"PageIndex", 0}});
    });
    route("GET", QStringLiteral("/pingzhongdata/{code}.js"), [this](const FakeHttpRequest& request) {
        const QString code = request.param("code");
        const QByteArray script = _safeName(code)
                                      ? fixture(QStringLiteral("fund_site/pingzhongdata/%1.js").arg(code))
                                      : QByteArray();
        // Answers with an HTML page and not with a JSON error, so the client meets a body that is
        // no script. An invalid code takes the same way as a missing file.
        if (script.isEmpty()) {
            FakeReply reply = FakeReply::text("<html><body>404</body></html>", "text/html; charset=utf-8");
            reply.status = 404;
            return reply;
        }
        return FakeReply::text(script, kScriptType);
    });
    route("GET", QStringLiteral("/js/fundcode_search.js"), [this](const FakeHttpRequest&) {
        QByteArray script = fixture(QStringLiteral("fund_site/fundcode_search.js"));
        // The assignment counts as present with or without a UTF-8 byte order mark in front;
        // otherwise a second one would be added.
        if (!script.startsWith("var") && !script.startsWith("\xEF\xBB\xBFvar")) {
            script.prepend("var r = "); // the capture lost its assignment
        }
        return FakeReply::text(script, kScriptType);
    });
    route("GET", QStringLiteral("/FundArchivesDatas.aspx"), [this](const FakeHttpRequest& request) {
        const QString code = request.queryValue(QStringLiteral("code"));
        QByteArray archive;
        // Other archive types and codes that fail the check leave the archive empty, the same as a
        // fund without a file.
        if (request.queryValue(QStringLiteral("type")) == QLatin1String("jjcc") && _safeName(code)) {
            archive = fixture(QStringLiteral("eastmoney_archive/jjcc/%1.txt").arg(code));
        }
        // No holdings is an ordinary reply with empty content, not an error status.
        if (archive.isEmpty()) {
            archive = "{ content:\"\",arryear:[],curyear:0}";
        }
        // The stored text and the empty stand-by both lack the assignment or may lack it, so both
        // go through the wrapper.
        return FakeReply::text(_archiveScript(archive), kScriptType);
    });
    route(
        "GET", QStringLiteral("/FundSearch/api/FundSearchAPI.ashx"), [this](const FakeHttpRequest& request) {
            const QString key = request.queryValue(QStringLiteral("key")).trimmed();
            // Only keys of plain letters and digits can name a file. Any other key, for example a
            // Chinese fund name, gets the empty result list.
            const QByteArray stored =
                _safeName(key) ? fixture(QStringLiteral("eastmoney_search/%1.json").arg(key)) : QByteArray();
            if (stored.isEmpty()) {
                return FakeReply::json(Json{{"ErrCode", 0}, {"ErrMsg", nullptr}, {"Datas", Json::array()}});
            }
            // Sent byte for byte as stored, without decoding and writing it again.
            return FakeReply::text(stored, "application/json; charset=utf-8");
        });
}

void FundDataFake::_addQuoteRoutes() {
    route("GET", QStringLiteral("/mm/newCore/FundValuationLast"), [this](const FakeHttpRequest& request) {
        // Codes without an entry are simply missing from "data"; the reply reports success even
        // when none is found.
        const Json data = _entriesFor(fixtureJson(QStringLiteral("tiantian/fund_valuation_last.json")),
                                      request.queryValue(QStringLiteral("FCODES")));
        return FakeReply::json(Json{{"success", true}, {"errorCode", 0}, {"data", data}});
    });
    route("GET", QStringLiteral("/fundInfo/api/openapi.php/FdFundService.getEstimateNetworthPic"),
          [this](const FakeHttpRequest& request) {
              Json points = _entry(fixtureJson(QStringLiteral("sina/estimate_networth.json")),
                                   request.queryValue(QStringLiteral("symbol")));
              // An unknown symbol becomes an empty list, so "networth" is an array in every reply.
              if (!points.is_array()) {
                  points = Json::array();
              }
              const Json payload{{"result", {{"status", {{"code", 0}}}, {"data", {{"networth", points}}}}}};
              QString callback = request.queryValue(QStringLiteral("callback"));
              static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][0-9A-Za-z_$]*$"));
              // The name is written into the script as it came, so only a plain identifier is
              // taken. A missing name or one like "a(b" is replaced by "callback".
              if (!identifier.match(callback).hasMatch()) {
                  callback = QStringLiteral("callback");
              }
              // The real service puts this comment in front of its JSONP replies.
              const QByteArray body = "/*<script>location.href='//sina.com';</script>*/\n" +
                                      callback.toUtf8() + "(" + QByteArray::fromStdString(dumpJson(payload)) +
                                      ")";
              return FakeReply::text(body, kScriptType);
          });
    route("GET", QStringLiteral("/quotation/fund_detail/v2/getNavData"),
          [this](const FakeHttpRequest& request) {
              // About a month of NAVs, oldest first, with compact dates.
              const Json& rows = _navRows(request.queryValue(QStringLiteral("fundCode")));
              Json unit = Json::array();
              Json adj = Json::array();
              // The rows come newest first, so the first 22 are the latest; a shorter history
              // gives all it has.
              const std::size_t count = std::min<std::size_t>(rows.size(), 22);
              // Counts down without going below zero in the unsigned index: 22 rows are visited
              // from 21 to 0, which turns them oldest first, and with none the loop never starts.
              for (std::size_t i = count; i-- > 0;) {
                  const Json& row = rows[i];
                  std::string date = asString(jsonField(row, "FSRQ"));
                  // "2024-01-05" becomes "20240105".
                  std::erase(date, '-');
                  unit.push_back(Json{{"date", date}, {"value", jsonField(row, "DWJZ")}});
                  // A row without an accumulated value is left out of "adj", which may therefore
                  // be shorter than "unit"; entries belong together by date and not by position.
                  if (!asString(jsonField(row, "LJJZ")).empty()) {
                      adj.push_back(Json{{"date", date}, {"value", jsonField(row, "LJJZ")}});
                  }
              }
              return FakeReply::json(Json{
                  {"status_code", 0}, {"status_msg", "success"}, {"data", {{"unit", unit}, {"adj", adj}}}});
          });
}

} // namespace varnelo::testing
