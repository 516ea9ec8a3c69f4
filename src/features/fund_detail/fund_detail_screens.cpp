/*
 * Builds the models behind the fund detail page and its history screen from the one set of
 * dependencies held in deps_. A page model gets its route from the router's top entry or, failing
 * that, from the page's arguments. It also gets a callback into createHistoryModel, so history
 * models opened from a page and those asked for directly are built the same way.
 */
#include "features/fund_detail/fund_detail_screens.h"

#include "app/router/app_router.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_history_screen_model.h"

namespace varnelo {
namespace {

// An absent or null argument gives nullopt, while a present but empty one gives an empty string,
// so groupId and platform can stay unset.
std::optional<std::string> _detailRouteText(const QVariantMap& arguments, const char* key) {
    const QVariant value = arguments.value(QString::fromLatin1(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

} // namespace

FundDetailScreens::FundDetailScreens(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , deps_(std::move(dependencies)) {}

FundDetailScreens::~FundDetailScreens() = default;

FundDetailPageModel* FundDetailScreens::createPageModel(QObject* page, const QVariantMap& routeArguments) {
    FundDetailRoute route;
    const AppRoute& top = deps_.router.top();
    // Page kind and location must both match, otherwise the top entry belongs to another page. The
    // argument branch sets no initial summary.
    if (top.page == AppPage::fundDetail &&
        top.location == routeArguments.value(QStringLiteral("location")).toString()) {
        route = FundDetailRoute{top.code, top.groupId, top.platform, top.initialSummary};
    } else {
        route.code = _detailRouteText(routeArguments, "code").value_or(std::string());
        route.groupId = _detailRouteText(routeArguments, "groupId");
        route.platform = _detailRouteText(routeArguments, "platform");
    }
    // The callback captures this object, so it must not be called after the screens are gone. It
    // passes no parent, which leaves the history model to the caller.
    auto* model = new FundDetailPageModel(
        FundDetailPageDependencies{
            .controller = deps_.controller,
            .source = deps_.source,
            .clock = deps_.clock,
            .port = deps_.port,
            .snackBars = deps_.snackBars,
            .holdings = deps_.holdings,
            .sessionUserId = deps_.sessionUserId,
            .historyModel =
                [this](const std::string& code) { return createHistoryModel(QString::fromStdString(code)); },
        },
        std::move(route), page);
    connect(this, &FundDetailScreens::sessionChanged, model, &FundDetailPageModel::scheduleBuild);
    return model;
}

FundHistoryScreenModel* FundDetailScreens::createHistoryModel(const QString& code, QObject* parent) {
    return new FundHistoryScreenModel(FundHistoryScreenDependencies{.controller = deps_.controller,
                                                                    .source = deps_.source,
                                                                    .clock = deps_.clock},
                                      code.toStdString(), parent);
}

} // namespace varnelo
