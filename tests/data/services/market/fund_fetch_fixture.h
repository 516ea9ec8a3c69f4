#pragma once

#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/market/fund_api_service_platform.h"
#include "fakes/fund_data_fake.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnelo::testing {

// A fund data service talking to the loopback fake of every fund-data host, on the fake's day:
// Friday 2026-02-27, 15:00 in China (estimates of today, official NAVs of 2026-02-26 expected).
struct FundFetchFixture : ::testing::Test {
    FakeClock clock{chinaInstant(2026, 2, 27, 15)};
    FundDataFake fake{clock};
    std::unique_ptr<FundApiService> service;

    void SetUp() override {
        ASSERT_TRUE(fake.listen());
        service = std::make_unique<FundApiService>(clock, nullptr, fake.hosts());
    }

    IoFundApiServicePlatform& platform() const { return service->platform(); }

    // The failure text of a step that must fail with AppException; "no failure" when it did not.
    template <typename T>
    static std::string failureText(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const AppException& e) {
            return e.what();
        }
        return "no failure";
    }

    // The request targets (path and query as sent) of the requests whose path matches `pattern`.
    std::vector<std::string> targets(const QString& pattern) const {
        std::vector<std::string> found;
        for (const FakeHttpRequest& request : fake.requestsTo(pattern)) {
            found.push_back(request.target.toStdString());
        }
        return found;
    }
};

// A reply with an error status and the web API's failure envelope.
inline FakeReply failedStatus(int code) {
    return FakeReply::json(Json{{"success", false}}, code);
}

// An F10 history reply without rows.
inline const FakeReply kNoF10Rows =
    FakeReply::json(Json{{"Data", {{"LSJZList", Json::array()}}}, {"ErrCode", 0}, {"TotalCount", 0}});

// Paths of the fund-data endpoints, as the fake's patterns.
inline const QString kWebValuationPath = QStringLiteral("/api/funds/{code}/valuation");
inline const QString kWebRealNavPath = QStringLiteral("/api/funds/{code}/real-nav");
inline const QString kWebValuationHistoryPath = QStringLiteral("/api/funds/{code}/valuation-history");
inline const QString kTiantianPath = QStringLiteral("/mm/newCore/FundValuationLast");
inline const QString kSinaPath =
    QStringLiteral("/fundInfo/api/openapi.php/FdFundService.getEstimateNetworthPic");
inline const QString kLsjzPath = QStringLiteral("/f10/lsjz");
inline const QString kScriptPath = QStringLiteral("/pingzhongdata/{code}.js");
inline const QString kTonghuashunPath = QStringLiteral("/quotation/fund_detail/v2/getNavData");

} // namespace varnelo::testing
