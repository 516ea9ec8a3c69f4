#pragma once

#include "data/models/fund_models.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The pages a location leads to.
enum class AppPage { home, fundDetail, holdingEdit, unknown };

// A location read into its page and arguments. Values are taken as the location gives them
// (percent-decoding only, no trimming).
struct AppRoute {
    AppPage page = AppPage::home;
    QString location;
    // The path parameter "code"; empty when missing.
    std::string code;
    std::optional<std::string> groupId;
    std::optional<std::string> platform;
    // The summary the opening screen already had (fund detail only).
    std::optional<FundSummary> initialSummary;
};

// Reads "/", "/fund/:code" (query groupId, platform; extra: a FundSummary, anything else ignored)
// and "/fund/:code/edit-holding" (query groupId, platform). Any other location is `unknown`.
AppRoute parseAppLocation(const QString& location, const std::any& extra = {});

// The page name QML chooses a page by ("home", "fundDetail", "holdingEdit").
QString appPageName(AppPage page);

// The router: a stack of routes over "/" that the root view's StackView follows. Screens push a
// location (C++ callers may add an extra object); back pops. An unknown location logs one line and
// goes back to the shell.
class AppRouter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app scope")
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
    Q_PROPERTY(QString location READ location NOTIFY depthChanged)

public:
    explicit AppRouter(QObject* parent = nullptr);

    Q_INVOKABLE void push(const QString& location) { push(location, std::any()); }
    void push(const QString& location, const std::any& extra);
    Q_INVOKABLE void pop();
    // "/fund/" and the code, with "?groupId=" and the id when one is given (both encoded).
    Q_INVOKABLE static QString fundLocation(const QString& code, const QString& groupId = {});
    // Back to the shell.
    Q_INVOKABLE void popToRoot();

    int depth() const { return static_cast<int>(stack_.size()); }
    QString location() const { return stack_.back().location; }
    const AppRoute& top() const { return stack_.back(); }
    const AppRoute& routeAt(int index) const { return stack_.at(static_cast<std::size_t>(index)); }
    // The arguments a page gets: "page", "location", "code", "groupId", "platform" (absent ones
    // left out), "hasInitialSummary", and "argumentLines" (each argument as a line of text).
    static QVariantMap pageArguments(const AppRoute& route);

signals:
    // A page was pushed; the root view pushes its page with these arguments.
    void pagePushed(const QVariantMap& arguments);
    // `count` pages were popped from the top.
    void pagesPopped(int count);
    void depthChanged();

private:
    std::vector<AppRoute> stack_;
};

} // namespace varnelo
