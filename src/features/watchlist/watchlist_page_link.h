#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <string>

namespace varnelo {

// What a watch-list page reads and writes of the app scope besides the controller: the session's
// user, the state's failure, the shell's shared selection and the open-search request. The app
// scope's objects stand behind it; tests hand in a plain fake.
class WatchlistPageLink : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The session stream's newest user id; none before its first value or without a user.
    virtual std::optional<std::string> sessionUserId() const = 0;
    // The failure the controller's asynchronous value holds, if any.
    virtual std::optional<std::string> stateError() const = 0;
    virtual bool isFundSearchRequested() const = 0;
    virtual void setFundSearchRequested(bool requested) = 0;
    // The group the shell records for the group page when it next remembers the current scope.
    virtual void setSelectedGroupId(const std::string& groupId) = 0;
    // The shell's shared selection as the fund action menu reads it: the current scope ("all",
    // "group", or the holding scope while one is applied) and the selected group id.
    virtual std::string sharedScope() const = 0;
    virtual std::string selectedGroupId() const = 0;

    // The shell's holding scope: "holding", "tiantian" or "alipay".
    virtual std::string holdingScope() const { return "holding"; }
    // The shared sort preference: its field name and direction ("custom", descending without one).
    virtual std::string sortFieldName() const { return "custom"; }
    virtual bool sortAscending() const { return false; }
    // One of the eight field names, descending, saved; other names change nothing.
    virtual void selectSortField(const QString& field) { (void)field; }
    // The current field in the other direction, saved.
    virtual void toggleSortOrder() {}

signals:
    // Any value above changed, or the shell's scopes or sort choice did: the page builds again.
    void changed();
};

} // namespace varnelo
