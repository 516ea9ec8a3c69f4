#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// What the home shell and the watch-list page share about the current selection: the holding
// scope ("holding", "tiantian", "alipay"), the watch-list scope ("all", "group", or the holding
// scope while one is applied), the selected group id, and the open-search request of the shell.
// Only the shell and the watch-list page write them.
class ScreenSelectionState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app scope")
    Q_PROPERTY(QString holdingScope READ holdingScope WRITE setHoldingScope NOTIFY holdingScopeChanged)
    Q_PROPERTY(QString groupScope READ groupScope WRITE setGroupScope NOTIFY groupScopeChanged)
    Q_PROPERTY(
        QString groupSelection READ groupSelection WRITE setGroupSelection NOTIFY groupSelectionChanged)
    Q_PROPERTY(
        bool searchRequested READ searchRequested WRITE setSearchRequested NOTIFY searchRequestedChanged)

public:
    using QObject::QObject;

    QString holdingScope() const { return holdingScope_; }
    QString groupScope() const { return groupScope_; }
    QString groupSelection() const { return groupSelection_; }
    bool searchRequested() const { return searchRequested_; }

    void setHoldingScope(const QString& scope) {
        _set(holdingScope_, scope, &ScreenSelectionState::holdingScopeChanged);
    }
    void setGroupScope(const QString& scope) {
        _set(groupScope_, scope, &ScreenSelectionState::groupScopeChanged);
    }
    void setGroupSelection(const QString& groupId) {
        _set(groupSelection_, groupId, &ScreenSelectionState::groupSelectionChanged);
    }
    void setSearchRequested(bool requested) {
        _set(searchRequested_, requested, &ScreenSelectionState::searchRequestedChanged);
    }

signals:
    void holdingScopeChanged();
    void groupScopeChanged();
    void groupSelectionChanged();
    void searchRequestedChanged();

private:
    template <typename T>
    void _set(T& field, const T& value, void (ScreenSelectionState::*changed)()) {
        if (field == value) {
            return;
        }
        field = value;
        emit(this->*changed)();
    }

    QString holdingScope_ = QStringLiteral("holding");
    QString groupScope_ = QStringLiteral("all");
    QString groupSelection_;
    bool searchRequested_ = false;
};

} // namespace varnelo
