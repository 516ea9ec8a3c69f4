// Seeded mutation runs over the parsers of outside text: real replies cut, spliced and byte-flipped.
// Every run must end with a value or the parser's documented failure (AppException): no crash, no
// hang, nothing else thrown. The sanitizer build runs them too.
#include "app/services/ocr_scan_service.h"
#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/http/http_client.h"
#include "core/json/json_text.h"
#include "data/services/market/fund_detail_series.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_rating_artifacts.h"
#include "data/services/market/fund_refresh_snapshot.h"
#include "data/services/market/fund_search.h"
#include "data/services/market/fund_top_holdings.h"
#include "data/services/market/fund_valuation_payload.h"
#include "data/services/market/pingzhong_script.h"
#include "data/services/market/same_type_text.h"
#include "data/services/market/valuation_ranking_round.h"
#include "fakes/fund_data_fake.h"
#include "support/fake_clock.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Passed to each parser that needs the current day, and the same date as the fake clock in
// servedBody, so served replies and parsers agree on what today is.
constexpr std::chrono::sys_days kToday{std::chrono::year(2026) / 2 / 27};

// Bytes that matter to the parsers: quotes, separators, brackets, escapes, comment marks, digits,
// and broken UTF-8.
constexpr char kSpecialBytes[] = {'"',  '\'', '`', ';', '(', ')',  '[',  ']',    '{',    '}',
                                  '\\', '/',  '*', ',', ':', '\n', '\0', '-',    '.',    'e',
                                  '0',  '9',  '=', ' ', 'v', '<',  '>',  '\xff', '\xc3', '\xe6'};

// Produces a repeatable series of damaged texts. All choices come from one generator, so the
// result depends on the seed and on every draw made before; adding, removing or reordering a draw
// changes all later texts of that seed.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed)
        : random_(seed) {}

    // `base` (or a window of at most `window` bytes of it) changed one to four times.
    std::string mutate(const std::string& base, const std::vector<std::string>& donors, std::size_t window) {
        // A window, copied alone: copying a whole script each run would cost more than parsing it.
        std::string text = base.size() > window ? base.substr(below(base.size() - window + 1), window) : base;
        const int steps = 1 + static_cast<int>(below(4));
        // Each step works on the result of the one before. A splice adds at most 512 bytes and a
        // repeat at most 256, so four steps can grow the text by no more than 2048 bytes over the
        // window.
        for (int step = 0; step < steps; ++step) {
            // The five changes are equally likely; the value 4 falls to the default branch.
            switch (below(5)) {
            case 0: // cut: keep a piece
                if (!text.empty()) {
                    // Start is a valid index and the length reaches at most to the end. With 10
                    // bytes and start 7 the piece has 0 to 3 bytes, so the text can become empty
                    // here, and later steps must cope with that.
                    const std::size_t start = below(text.size());
                    text = text.substr(start, below(text.size() - start + 1));
                }
                break;
            case 1: // truncate
                // The new length lies between 0 and the present size, so resize only shortens and
                // never pads with zero bytes.
                text.resize(below(text.size() + 1));
                break;
            case 2: { // splice a piece of another reply (or this one) in
                // Needs at least one donor, since `below` gives 0 for an empty list too and the
                // index would then be out of range.
                const std::string& donor = donors[below(donors.size())];
                // May equal the donor's size, which substr accepts and answers with an empty
                // piece. The subtraction in the length below therefore cannot wrap.
                const std::size_t from = below(donor.size() + 1);
                const std::string piece =
                    donor.substr(from, below(std::min<std::size_t>(donor.size() - from, 512) + 1));
                const std::size_t at = below(text.size() + 1);
                // Overwrites 0 to 64 bytes at `at`. With 0 it is a plain insertion, and with `at`
                // at the end an append.
                text.replace(at, below(std::min<std::size_t>(text.size() - at, 64) + 1), piece);
                break;
            }
            case 3: { // flip bytes
                const std::size_t flips = 1 + below(8);
                // The empty check guards the write: `below(0)` gives 0, and an empty string has no
                // byte there that may be changed. The same position can be drawn more than once.
                for (std::size_t i = 0; i < flips && !text.empty(); ++i) {
                    // Half of the new bytes come from the special list and half from the full
                    // range 0 to 255. sizeof counts the entries exactly, because they are chars in
                    // a brace list with no terminator added; the '\0' in it is a wanted entry.
                    text[below(text.size())] = below(2) == 0 ? kSpecialBytes[below(sizeof kSpecialBytes)]
                                                             : static_cast<char>(below(256));
                }
                break;
            }
            default: // repeat a piece
                if (!text.empty()) {
                    // The piece is copied out before the insertion, so it stays intact while the
                    // text moves. The insertion point may be inside the copied range or at the
                    // very end.
                    const std::size_t start = below(text.size());
                    const std::string piece =
                        text.substr(start, below(std::min<std::size_t>(text.size() - start, 256) + 1));
                    text.insert(below(text.size() + 1), piece);
                }
                break;
            }
        }
        return text;
    }

private:
    // Gives a number from 0 to bound - 1. Bounds 0 and 1 give 0 without a draw; for 0 the
    // subtraction would otherwise wrap to the largest size_t. Callers that use the result as an
    // index must rule out the empty case themselves.
    std::size_t below(std::size_t bound) {
        return bound <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    std::mt19937 random_;
};

// Runs `parse` over `runs` mutations of the inputs; fails on anything but a value or AppException.
void mutateAndParse(std::uint32_t seed, const std::vector<std::string>& inputs, int runs, std::size_t window,
                    const std::function<void(const std::string&)>& parse) {
    // One mutator serves the whole loop, so a reported run can be repeated only by starting again
    // from run 0 with the same seed, inputs and window.
    Mutator mutator(seed);
    // Only recorded as a test property, not checked, so a change in how many texts are refused
    // does not fail the test.
    int documentedFailures = 0;
    for (int run = 0; run < runs; ++run) {
        // Goes through the inputs in turn: with three of them, run 4 starts from the second. The
        // inputs also serve as donors for splices. The list must not be empty, because its size is
        // the divisor.
        const std::string text =
            mutator.mutate(inputs[static_cast<std::size_t>(run) % inputs.size()], inputs, window);
        try {
            // An ASSERT inside `parse` returns from that lambda only. The failure is recorded and
            // the loop goes on with the next run.
            parse(text);
        } catch (const AppException&) {
            // Handlers are tried in order, so the documented failure has to stand before the
            // general std::exception.
            ++documentedFailures;
        } catch (const std::exception& e) {
            // FAIL returns from this function, so the first undocumented exception ends the
            // series. The run number and seed in the message are what is needed to reach that text
            // again.
            FAIL() << "run " << run << " of seed " << seed << " threw " << e.what();
        } catch (...) {
            FAIL() << "run " << run << " of seed " << seed << " threw something unknown";
        }
    }
    ::testing::Test::RecordProperty("documentedFailures", documentedFailures);
}

// The reply body the fake serves at `path`.
std::string servedBody(const QString& path, std::vector<std::pair<QString, QString>> query) {
    // Declared first and so destroyed last: the fake and the client are both built from this
    // clock. Each call sets up its own fake and client, and nothing is carried over from one reply
    // to the next.
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    FundDataFake fake{clock};
    if (!fake.listen()) {
        // A throw and not an ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        throw std::runtime_error("fake did not listen");
    }
    HttpClient client{clock};
    HttpRequest request = HttpRequest::get(fake.baseUrl() + path);
    request.query = std::move(query);
    // The tests need the body as it was sent, since the mutations work on bytes before any
    // decoding.
    request.responseType = HttpResponseType::text;
    return runTask(client.send(request)).text;
}

} // namespace

TEST(ParserMutations, PerFundScript) {
    const std::vector<std::string> scripts{realFixture("eastmoney-pingzhongdata-161725.js"),
                                           realFixture("eastmoney-pingzhongdata-000004-reformatted.js")};
    const auto parse = [](const std::string& text) {
        // The parsed map is also dumped and read for history rows, so a value that gets through
        // the script reader but makes a later step throw something undocumented fails the run too.
        const Json variables = parsePingzhongScript(text);
        ASSERT_TRUE(variables.is_object());
        dumpJson(variables);
        historyRowsFromPingzhong(variables, kToday);
    };
    // Windows of the scripts (a whole one takes seconds to decode in the sanitizer build; the whole
    // scripts are read in test_pingzhong_script).
    mutateAndParse(12001, scripts, 3000, 8 * 1024, parse);
}

TEST(ParserMutations, SinaJsonp) {
    const std::vector<std::string> replies{
        servedBody("/fundInfo/api/openapi.php/FdFundService.getEstimateNetworthPic",
                   {{"symbol", "161725"}, {"callback", "varneloSina1772175600000"}}),
        servedBody("/fundInfo/api/openapi.php/FdFundService.getEstimateNetworthPic",
                   {{"symbol", "000051"}, {"callback", "varneloSina1772175600000"}})};
    // Makes sure the undamaged reply gives both sources. Without this check the mutations might
    // start from a text that is refused at once and would test very little.
    ASSERT_EQ(parseSinaValuationCandidates(replies[0], "161725", kToday).size(), 2u);
    mutateAndParse(12003, replies, 3000, 1 << 20, [](const std::string& text) {
        for (const auto& [id, candidate] : parseSinaValuationCandidates(text, "161725", kToday)) {
            // Damage may cost a candidate, but one that is returned has to be valid: a broken
            // number or time must not slip through.
            ASSERT_TRUE(hasValidValuationPayload(candidate)) << id;
        }
    });
}

TEST(ParserMutations, F10HistoryJson) {
    // The fixtures hold only the value of the Data member. This text adds the members after it and
    // the closing brace, so that each reply is a whole object.
    const std::string outer =
        R"(,"ErrCode":0,"ErrMsg":null,"TotalCount":2211,"Expansion":null,"PageSize":20,"PageIndex":1})";
    const std::vector<std::string> replies{
        R"({"Data":)" + realFixture("eastmoney-lsjz-519674-page1-size20.Data-member-excerpt.json") + outer,
        R"({"Data":)" + realFixture("eastmoney-lsjz-unknowncode-page1-size90.Data-member-excerpt.json") +
            outer};
    // The page size 90 comes from the argument, while the shared envelope says 20; all 90 rows are
    // still expected.
    ASSERT_EQ(parseFundHistoryPage(replies[1], 1, 90).rows.size(), 90u);
    // Replies longer than 4096 bytes are mutated in windows, so many texts begin or end in the
    // middle of a row.
    mutateAndParse(12004, replies, 2000, 4 * 1024, [](const std::string& text) {
        parseFundHistoryJsonRows(text);
        const FundHistoryPage page = parseFundHistoryPage(text, 1, 20);
        // The page count must not turn negative, even when the digits or signs it is worked out
        // from were changed.
        ASSERT_GE(page.pages, 0);
    });
}

TEST(ParserMutations, TonghuashunAndTiantianJson) {
    const std::vector<std::string> replies{
        servedBody("/quotation/fund_detail/v2/getNavData",
                   {{"fundCode", "161725"}, {"range", "month"}, {"type", "unit,adj"}, {"scale", "10"}}),
        servedBody("/mm/newCore/FundValuationLast",
                   {{"FCODES", "000051"}, {"FIELDS", "FCODE,SHORTNAME,GSZZL,GZTIME,GSZ"}})};
    // `value()` throws if the reply is no JSON, so a bad fixture stops the test before any
    // mutation.
    ASSERT_EQ(historyRowsFromTonghuashun(parseJson(replies[0]).value(), kToday).size(), 22u);
    mutateAndParse(12005, replies, 3000, 1 << 20, [](const std::string& text) {
        const std::optional<Json> reply = parseJson(text);
        // A text that cannot be decoded reaches the row reader as a null Json, which it has to
        // accept. The two kinds of reply take turns, so this reader also sees the other service's
        // format.
        for (const Json& row : historyRowsFromTonghuashun(reply.value_or(Json()), kToday)) {
            ASSERT_FALSE(row["FSRQ"].get<std::string>().empty());
        }
        // Runs last because it throws for a reply without a usable row; placed earlier, it would
        // end many runs before the history rows are checked. It takes the optional itself, so an
        // undecodable text is passed on as missing.
        parseEastMoneyPassiveValuation(reply, "000051", kToday);
    });
}

TEST(ParserMutations, ScriptSeriesExtracts) {
    const std::vector<std::string> scripts{realFixture("eastmoney-pingzhongdata-161725.js"),
                                           realFixture("eastmoney-pingzhongdata-000004-reformatted.js")};
    mutateAndParse(12006, scripts, 2000, 8 * 1024, [](const std::string& text) {
        const Json variables = parsePingzhongScript(text);
        for (const Json& series :
             {extractTrendSeriesCache(variables, kToday), extractRankSeriesCache(variables, kToday),
              extractPositionSeriesCache(variables, kToday), extractScaleSeriesCache(variables, kToday)}) {
            // A series without rows counts as an empty list, which is allowed when the damage hit
            // its variable.
            for (const Json& row : series.value("rows", Json::array())) {
                // Dates have the form 2026-02-26, which is 10 characters; a shorter or longer one
                // would mean that damaged input was copied into the row.
                ASSERT_EQ(row["date"].get<std::string>().size(), 10u);
            }
        }
        for (const Json& snapshot :
             {extractManagerSnapshot(variables, kToday), extractSameTypeSnapshot(variables, kToday),
              extractAssetAllocationSeriesCache(variables, kToday)}) {
            // These results share no row layout to check, so they are only written out, which
            // visits all their values.
            dumpJson(snapshot);
        }
    });
}

TEST(ParserMutations, SameTypeGroupText) {
    // The captured script's own same-type literal, alone and inside its script.
    const std::string script = realFixture("eastmoney-pingzhongdata-161725.js");
    // The key is spelled as in the script and has to stay so. The list uses apostrophes and is no
    // JSON, so the script reader hands it over as text, which the next line confirms before it is
    // read as a string.
    const Json literal = parsePingzhongScript(script)["swithSameType"];
    ASSERT_TRUE(literal.is_string());
    // With a single input, splices take their pieces from this same literal.
    const std::vector<std::string> inputs{literal.get<std::string>()};
    ASSERT_GE(parseSameTypeGroupText(inputs[0]).size(), 2u);
    mutateAndParse(12020, inputs, 3000, 1 << 20, [](const std::string& text) {
        for (const auto& group : parseSameTypeGroupText(text)) {
            for (const std::string& entry : group) {
                ASSERT_FALSE(entry.empty());
                // Apostrophes mark where an entry begins and ends. One left inside an entry would
                // mean that the reader lost track of the quoting.
                ASSERT_EQ(entry.find('\''), std::string::npos);
            }
        }
    });
}

TEST(ParserMutations, FundCodeListScript) {
    // The first 300 entries of each captured generation, as complete scripts.
    const auto head = [](std::string script, bool addAssignment) {
        // Finds the 300th "],[" between entries. Keeping one byte more retains the bracket that
        // closes entry 300, and "];" then closes the list. With two entries wanted,
        // "[[a],[b],[c]]" becomes "[[a],[b]];". The script must hold more than 300 entries, or the
        // search runs out of separators.
        const std::size_t cut = [&] {
            std::size_t at = 0;
            for (int i = 0; i < 300; ++i) {
                at = script.find("],[", at + 1);
            }
            return at;
        }();
        script = script.substr(0, cut + 1) + "];";
        // The array-only capture has no assignment of its own, so one is put in front; the other
        // is passed with false and stays as it is.
        return addAssignment ? "var r = " + script : script;
    };
    const std::vector<std::string> scripts{
        head(realFixture("eastmoney-fundcode_search-2020-03-19.js"), false),
        head(realFixture("eastmoney-fundcode_search-2025-11-17-array-only.js"), true)};
    ASSERT_EQ(parseFundCodeSearchList(scripts[0]).size(), 300u);
    ASSERT_EQ(parseFundCodeSearchList(scripts[1]).size(), 300u);
    mutateAndParse(12007, scripts, 2000, 1 << 20, [](const std::string& text) {
        const FundCodeSearchList list(parseFundCodeSearchList(text));
        for (const FundCodeListEntry& entry : list.entries()) {
            // Entries without a code or a name have to be dropped by the parser, since search
            // results are built from both.
            ASSERT_FALSE(entry.code.empty() || entry.name.empty());
        }
        // Queries made of the mutated bytes too: broken UTF-8 included.
        list.rank(text.substr(0, 12));
        // An ordinary query against the damaged list, next to the damaged query above; the ranking
        // must get through both.
        list.rank("白酒A");
    });
}

TEST(ParserMutations, RefreshStateReply) {
    const std::vector<std::string> replies{
        servedBody("/api/funds/refresh-state", {{"codes", "161725,000051"}}),
        R"({"success":false,"error":"快照服务繁忙"})"};
    ASSERT_EQ(readRefreshStateReply(parseJson(replies[0])).size(), 2u);
    // Stands for a fund already held, with one of the two codes asked for. It is passed for each
    // item, including items of other codes.
    const FundSummary held =
        FundSummary::fromJson(Json{{"code", "000051"}, {"dataSource", 1}, {"valuationSource", "fundgz"}});
    mutateAndParse(12008, replies, 3000, 1 << 20, [&](const std::string& text) {
        for (const Json& item : readRefreshStateReply(parseJson(text))) {
            // No summary is a normal answer for an item that cannot be used; only one that is
            // returned is written out.
            if (const auto summary = fundRefreshSnapshotSummary(item, &held)) {
                dumpJson(summary->toJson());
            }
        }
    });
}

TEST(ParserMutations, HoldingsArchive) {
    // The captured text lacks the assignment in front, so it is added here to give the same form
    // as a script reply.
    const std::vector<std::string> replies{
        "var apidata=" + realFixture("eastmoney-jjcc-000594-2021Q1-topline10.no-var-prefix.txt") + ";",
        servedBody("/FundArchivesDatas.aspx", {{"type", "jjcc"}, {"code", "161725"}, {"topline", "10"}})};
    ASSERT_EQ(parseFundHoldingsArchive(replies[0])["fundStocks"].size(), 10u);
    mutateAndParse(12009, replies, 3000, 1 << 20, [](const std::string& text) {
        const Json payload = parseFundHoldingsArchive(text);
        const FundTopHoldingsData data = topHoldingsFromPayload(payload);
        // At most ten holdings may come out, even when a repeated or spliced piece adds rows to
        // the table.
        ASSERT_LE(data.holdings.size(), 10u);
        for (const FundTopHoldingItem& item : data.holdings) {
            ASSERT_FALSE(item.code.empty() || item.name.empty());
        }
        dumpJson(payload);
    });
}

TEST(ParserMutations, RatingAndJsonLikeReplies) {
    // The same kind of reply in three wrappings: bare, assigned to a variable and passed to a
    // callback. Splices mix them, so half-open wrappings occur as well.
    const std::vector<std::string> replies{
        servedBody("/f10/JJPJ", {{"fundCode", "161725"}, {"callback", ""}}),
        "var pj = " + servedBody("/f10/JJPJ", {{"fundCode", "000051"}, {"callback", ""}}) + ";",
        "cb(" + servedBody("/f10/JJPJ", {{"fundCode", "161725"}, {"callback", ""}}) + ")"};
    // The first argument is left out, so the ratings have to come from the text alone, here the
    // assigned form.
    ASSERT_FALSE(ratingDataFromReply(std::nullopt, replies[1]).empty());
    mutateAndParse(12010, replies, 3000, 1 << 20, [](const std::string& text) {
        // Whenever these readers return, the result must be an object, so callers can look up keys
        // without checking its type first.
        ASSERT_TRUE(parseJsonLikePayload(text).is_object());
        ASSERT_TRUE(ratingDataFromReply(std::nullopt, text).is_object());
    });
}

TEST(ParserMutations, RankingReplyAndStoredRound) {
    const std::string reply =
        servedBody("/api/funds/ranking/valuation", {{"type", "all"}, {"page", "1"}, {"count", "100"}});
    ValuationRankingRoundResult round;
    // The stored round is built from the served reply, so both inputs hold real rows: one in the
    // service's format, the other in the format the cache is written in.
    round.pages = cutRankingPages(readValuationRankingReply(parseJson(reply)), 9871);
    const std::vector<std::string> texts{reply, dumpJson(serializeRankingRound(round))};
    mutateAndParse(12011, texts, 3000, 1 << 20, [](const std::string& text) {
        const std::optional<Json> decoded = parseJson(text);
        // The cache reader is called only for text that decoded, and may answer with nothing. A
        // round it accepts has to be writable again.
        if (const auto parsed = decoded ? parseRankingRoundCache(*decoded) : std::nullopt) {
            dumpJson(serializeRankingRound(*parsed));
        }
        const ValuationRankingResult result = readValuationRankingReply(decoded);
        // A reply without rows must end in the documented failure, not in an empty result that
        // looks like a success.
        ASSERT_FALSE(result.rows.empty());
    });
}

TEST(ParserMutations, OcrReplies) {
    std::vector<std::string> replies;
    // The order matters: the second file is the analysis reply whose three entries are checked
    // below through replies[1].
    for (const char* name : {"alipay_holdings/recognize.json", "alipay_holdings/analyze.json",
                             "tiantian_holdings/recognize.json", "tiantian_holdings/analyze.json"}) {
        QFile file(QStringLiteral(VARNELO_FAKE_FIXTURES_DIR "/ocr/") + QString::fromLatin1(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        replies.push_back(file.readAll().toStdString());
    }
    replies.push_back(R"({"success":false,"error":"服务端未收到图片"})");
    ASSERT_EQ(readOcrAnalysisReply(*parseJson(replies[1])).size(), 3u);
    mutateAndParse(12011, replies, 3000, 1 << 20, [&](const std::string& text) {
        // Undecodable text becomes an empty object, so the readers below are tried on a body that
        // lacks all their members.
        const Json body = parseJson(text).value_or(Json::object());
        const OcrRecognitionResult recognised = readOcrRecognitionReply(body);
        dumpJson(recognised.items);
        for (const OcrParsedFundEntry& entry : readOcrAnalysisReply(body)) {
            // The amounts are text taken from the reply, so mutated bytes reach the number parser.
            // The results are dropped, as only the way the calls end matters here.
            OcrScanService::parseAmount(entry.holdAmounts);
            OcrScanService::parseAmount(entry.holdGains);
        }
        // Comes last, because its failure for an unsuccessful reply would keep the readers above
        // from running. The status is fixed at 200, which leaves the body to decide.
        requireSuccessfulOcrReply(200, body, "网页端 OCR 识别失败", "图片识别", "不兼容");
    });
}
