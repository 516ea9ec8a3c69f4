#pragma once

#include "core/http/http_client.h"
#include "data/services/market/fund_data_hosts.h"
#include "data/services/market/fund_request_scope.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <string_view>

namespace varnelo {

// The desktop platform object of FundApiService: sends every outside request of the fund-data
// operations over the service's HTTP client and turns the replies into JSON maps. Its fetchers read
// reply values with the lenient readers of data/models/fund_models (asString, asDouble, asInt)
// and run side-by-side fetches through `capture` (core/async/capture.h).
class IoFundApiServicePlatform {
public:
    IoFundApiServicePlatform(HttpClient& client, FundDataHosts hosts)
        : client_(client)
        , hosts_(std::move(hosts)) {}

    HttpClient& client() const { return client_; }
    const FundDataHosts& hosts() const { return hosts_; }

    // Sends `request` as part of `scope`: a cancel of the scope aborts it, and once the scope has
    // ended it is refused before it is sent.
    QCoro::Task<HttpResponse> send(HttpRequest request, const FundRequestScope& scope);

    // The common headers of the Eastmoney requests, a new map on every call (callers may change
    // their copy, for example the Referer).
    HttpHeaders eastMoneyHeaders() const;

private:
    HttpClient& client_;
    FundDataHosts hosts_;
};

// The platform object over `client`, with the fund-data request interceptor attached to it.
std::unique_ptr<IoFundApiServicePlatform> createPlatformFundApiService(HttpClient& client,
                                                                       FundDataHosts hosts);

// The one way a fund code (or any text) goes into a URL path: six ASCII digits unchanged, anything
// else through encodePathSegment, so it stays exactly one segment on the wire and can never change
// which path or query is asked for. A code of only dots, or an empty one, is refused with
// HttpException (invalidRequest, "请求地址无效") before any request is sent.
QString fundCodePathSegment(std::string_view code);

} // namespace varnelo
