#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

namespace varnelo {

class AppRouter;
class Clock;
class FundDetailPageModel;
class FundHistoryScreenModel;
class FundDetailSource;
class HoldingEditors;
class SnackBarService;
class UiPort;
class VarneloController;

// Makes the models of the detail pages; the app scope owns one (`scope.fundDetail`) over its
// controller, fund-data source, clock, UI port, snack bars and holding editors.
class FundDetailScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app scope")
    Q_MOC_INCLUDE("features/fund_detail/fund_detail_page_model.h")
    Q_MOC_INCLUDE("features/fund_detail/fund_history_screen_model.h")

public:
    struct Dependencies {
        VarneloController& controller;
        FundDetailSource& source;
        Clock& clock;
        UiPort& port;
        SnackBarService& snackBars;
        HoldingEditors& holdings;
        AppRouter& router;
        // The session stream's newest user id (none before its first value or without a user).
        std::function<std::optional<std::string>()> sessionUserId;
    };

    explicit FundDetailScreens(Dependencies dependencies, QObject* parent = nullptr);
    ~FundDetailScreens() override;

    // The model of a detail page, owned by `page`. It reads the typed route (the opener's fund
    // included) from the router's top, which is the page's own route while the page is created;
    // otherwise from the page's arguments.
    Q_INVOKABLE varnelo::FundDetailPageModel* createPageModel(QObject* page,
                                                              const QVariantMap& routeArguments);

    // The model of a history screen of `code` (owned by `parent`, or by the caller without one); it
    // starts its first load at once. The detail pages push the screen with one.
    Q_INVOKABLE varnelo::FundHistoryScreenModel* createHistoryModel(const QString& code,
                                                                    QObject* parent = nullptr);

signals:
    // The session changed: every page rebuilds.
    void sessionChanged();

private:
    Dependencies deps_;
};

} // namespace varnelo
