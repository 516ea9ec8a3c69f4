#pragma once

#include <QString>

namespace varnelo {

// The base addresses of the outside fund-data services, without a trailing "/": the product web
// API and the public hosts. The app hands in those of its build settings; tests those of a fake.
struct FundDataHosts {
    QString webApiBaseUrl;
    QString eastmoneyFundBaseUrl;
    QString eastmoneyF10ApiBaseUrl;
    QString eastmoneyArchiveBaseUrl;
    QString eastmoneySearchBaseUrl;
    QString tiantianBaseUrl;
    QString sinaBaseUrl;
    QString tonghuashunApiBaseUrl;
    QString tonghuashunSiteBaseUrl;
};

} // namespace varnelo
