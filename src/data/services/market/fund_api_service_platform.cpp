#include "data/services/market/fund_api_service_platform.h"

#include <algorithm>

namespace varnelo {

QCoro::Task<HttpResponse> IoFundApiServicePlatform::send(HttpRequest request, const FundRequestScope& scope) {
    scope.applyTo(request);
    return client_.send(std::move(request));
}

HttpHeaders IoFundApiServicePlatform::eastMoneyHeaders() const {
    return HttpHeaders{
        {QStringLiteral("Referer"), hosts_.eastmoneyFundBaseUrl + QLatin1Char('/')},
        {QStringLiteral("User-Agent"),
         QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/136.0.0.0 Safari/537.36")},
        {QStringLiteral("Accept"),
         QStringLiteral(
             "text/html,application/xhtml+xml,application/xml;q=0.9,application/json,text/plain,*/*;q=0.8")},
        {QStringLiteral("Accept-Language"), QStringLiteral("zh-CN,zh;q=0.9,en;q=0.8")},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-cache")},
        {QStringLiteral("Pragma"), QStringLiteral("no-cache")},
    };
}

std::unique_ptr<IoFundApiServicePlatform> createPlatformFundApiService(HttpClient& client,
                                                                       FundDataHosts hosts) {
    auto platform = std::make_unique<IoFundApiServicePlatform>(client, std::move(hosts));
    FundRequestScope::attach(client);
    return platform;
}

QString fundCodePathSegment(std::string_view code) {
    const bool sixDigits = code.size() == 6 &&
                           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    const QString text = QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size()));
    return sixDigits ? text : encodePathSegment(text);
}

} // namespace varnelo
