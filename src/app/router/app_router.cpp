/*
 * Turns location strings into routes and keeps them in a stack whose first entry is home. A push
 * parses the location and either adds a route or, for home and unknown locations, cuts the stack
 * back to that first entry. The stack is changed before signals go out, and the page signal comes
 * before depthChanged, so handlers read the new depth and location.
 */
#include "app/router/app_router.h"

#include "core/log/log.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace varnelo {

namespace {

// Keeps absent and empty apart: no key gives nullopt, while "?groupId=" gives an empty string. If
// a key is repeated, the first value counts.
std::optional<std::string> _queryValue(const QUrlQuery& query, const QString& key) {
    if (!query.hasQueryItem(key)) {
        return std::nullopt;
    }
    return query.queryItemValue(key, QUrl::FullyDecoded).toStdString();
}

} // namespace

AppRoute parseAppLocation(const QString& location, const std::any& extra) {
    AppRoute route;
    route.location = location;
    const QUrl url(location, QUrl::StrictMode);
    // Only local paths are accepted. "//fund/1" is refused too, because its "fund" is read as a
    // host. Strict mode makes a malformed escape such as "%zz" invalid.
    if (!url.isValid() || !url.scheme().isEmpty() || !url.host().isEmpty()) {
        route.page = AppPage::unknown;
        return route;
    }
    const QString path = url.path(QUrl::FullyEncoded);
    // A query alone, such as "?groupId=7", has an empty path and means home. A wholly empty
    // location does not get here, since an empty QUrl is not valid.
    if (path == QStringLiteral("/") || path.isEmpty()) {
        route.page = AppPage::home;
        return route;
    }
    // Split on the encoded path so an encoded "/" inside the code stays part of it.
    const QStringList segments = path.split(QLatin1Char('/'));
    // "", "fund", code [, "edit-holding"]
    const bool fundPath =
        segments.size() >= 3 && segments[0].isEmpty() && segments[1] == QStringLiteral("fund");
    // "/fund" has two segments and is unknown. "/fund/1/" has four with an empty last one, so it
    // is unknown as well, while "/fund/" passes with an empty code.
    if (!fundPath || segments.size() > 4 ||
        (segments.size() == 4 && segments[3] != QStringLiteral("edit-holding"))) {
        route.page = AppPage::unknown;
        return route;
    }
    route.page = segments.size() == 4 ? AppPage::holdingEdit : AppPage::fundDetail;
    // Decoded after the split, so "a%2Fb" arrives as the single code "a/b".
    route.code = QUrl::fromPercentEncoding(segments[2].toUtf8()).toStdString();
    const QUrlQuery query(url);
    route.groupId = _queryValue(query, QStringLiteral("groupId"));
    route.platform = _queryValue(query, QStringLiteral("platform"));
    if (route.page == AppPage::fundDetail) {
        // The pointer form of any_cast gives null for an empty or different object instead of
        // throwing.
        if (const auto* summary = std::any_cast<FundSummary>(&extra)) {
            route.initialSummary = *summary;
        }
    }
    return route;
}

QString appPageName(AppPage page) {
    switch (page) {
    case AppPage::home:
        return QStringLiteral("home");
    case AppPage::fundDetail:
        return QStringLiteral("fundDetail");
    case AppPage::holdingEdit:
        return QStringLiteral("holdingEdit");
    case AppPage::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

AppRouter::AppRouter(QObject* parent)
    : QObject(parent) {
    // The stack must never be empty, because location() and top() call back() without a check.
    stack_.push_back(parseAppLocation(QStringLiteral("/")));
}

void AppRouter::push(const QString& location, const std::any& extra) {
    AppRoute route = parseAppLocation(location, extra);
    if (route.page == AppPage::unknown) {
        logWarning(LogName::app, "未知的页面地址，回到首页: " + location.toStdString());
        popToRoot();
        return;
    }
    if (route.page == AppPage::home) {
        popToRoot();
        return;
    }
    // Built before the move below, which leaves the route's strings and optionals unusable.
    const QVariantMap arguments = pageArguments(route);
    stack_.push_back(std::move(route));
    emit pagePushed(arguments);
    emit depthChanged();
}

// Counterpart of parseAppLocation. Encoding keeps a "/" in the code from adding a segment and a
// "&" in the group id from ending its value.
QString AppRouter::fundLocation(const QString& code, const QString& groupId) {
    QString location = QStringLiteral("/fund/") + QString::fromUtf8(QUrl::toPercentEncoding(code));
    if (!groupId.isEmpty()) {
        location += QStringLiteral("?groupId=") + QString::fromUtf8(QUrl::toPercentEncoding(groupId));
    }
    return location;
}

void AppRouter::pop() {
    if (stack_.size() <= 1) {
        return;
    }
    stack_.pop_back();
    emit pagesPopped(1);
    emit depthChanged();
}

void AppRouter::popToRoot() {
    // The home entry is not counted: at depth 4 this is 3, reported in one pagesPopped(3). At
    // depth 1 it is 0 and no signal is sent.
    const int count = depth() - 1;
    if (count <= 0) {
        return;
    }
    stack_.resize(1);
    emit pagesPopped(count);
    emit depthChanged();
}

// The summary itself is not put in the map, only whether there is one and, in the text lines, its
// name. A page that needs the object has to take it from the route.
QVariantMap AppRouter::pageArguments(const AppRoute& route) {
    QVariantMap arguments{
        {QStringLiteral("page"), appPageName(route.page)},
        {QStringLiteral("location"), route.location},
        {QStringLiteral("code"), QString::fromStdString(route.code)},
        {QStringLiteral("hasInitialSummary"), route.initialSummary.has_value()},
    };
    if (route.groupId) {
        arguments.insert(QStringLiteral("groupId"), QString::fromStdString(*route.groupId));
    }
    if (route.platform) {
        arguments.insert(QStringLiteral("platform"), QString::fromStdString(*route.platform));
    }
    // Only an absent value shows the placeholder. The code is a plain string, so an empty one
    // gives "code: " with nothing after it.
    const auto line = [](const char* name, const std::optional<std::string>& value) {
        return QString::fromLatin1(name) + QStringLiteral(": ") +
               (value ? QString::fromStdString(*value) : QStringLiteral("无"));
    };
    arguments.insert(
        QStringLiteral("argumentLines"),
        QStringList{line("code", route.code), line("groupId", route.groupId),
                    line("platform", route.platform),
                    line("initialSummary",
                         route.initialSummary ? std::optional(route.initialSummary->name()) : std::nullopt)});
    return arguments;
}

} // namespace varnelo
