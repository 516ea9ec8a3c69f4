#pragma once

#include "core/json/json_fwd.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace varnelo {

class Clock;
class UiPort;

// Where a row dragged from `oldIndex` and dropped before the row at `newIndex` (indices of the
// list before the move; the list's length drops it at the end) ends up once it is removed.
int reorderedGroupIndex(int oldIndex, int newIndex);

// The manage dialog's name field: at most this many characters (graphemes) while typing.
inline constexpr int kGroupNameMaxLength = 8;
// The text a typing step leaves: `typed` when it fits; otherwise, when the field already held the
// limit, the previous text unchanged, else `typed` cut to the limit. A longer name the user has not
// touched stays as it is.
QString limitGroupNameEdit(const QString& previous, const QString& typed);

// The question before a group is deleted.
QString deleteGroupMessage(const QString& name, int fundCount);

// The working copy of the manage-groups dialog: shallow copies of the group maps, edited until the
// user saves (the shell's flow saves `groups()`) or closes the dialog (everything is dropped).
class ManageGroupsDraft : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The shell's manage flow makes the working copy")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool saving READ isSaving NOTIFY savingChanged)

public:
    enum Role { KeyRole = Qt::UserRole + 1, NameRole };

    // `clock` gives the new groups' ids; `port` asks before a delete. Both must outlive the draft.
    ManageGroupsDraft(std::vector<Json> groups, Clock& clock, UiPort& port, QObject* parent = nullptr);
    ~ManageGroupsDraft() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(groups_.size()); }
    const std::vector<Json>& groups() const { return groups_; }
    bool isSaving() const { return saving_; }
    void setSaving(bool saving);

    // Stores the trimmed text as the row's name; the row is not redrawn (the field shows it).
    Q_INVOKABLE void rename(int row, const QString& text);
    // Drag and drop: `newIndex` as `reorderedGroupIndex` reads it.
    Q_INVOKABLE void move(int oldIndex, int newIndex);
    // Appends an empty group with a new id ("apk_group_" and the time in microseconds).
    Q_INVOKABLE void addGroup();
    // Asks, then removes the row on yes. Nothing is saved.
    Q_INVOKABLE void requestDelete(int row);
    QCoro::Task<bool> confirmDelete(int row);
    Q_INVOKABLE QString limitNameEdit(const QString& previous, const QString& typed) const {
        return limitGroupNameEdit(previous, typed);
    }
    // The "完成" button.
    Q_INVOKABLE void save();
    // The flow ends the dialog after a save.
    void close();

signals:
    void countChanged();
    void savingChanged();
    void saveRequested();
    void closeRequested();

private:
    int _rowOfKey(const QString& key) const;
    QString _keyOf(int row) const;

    std::vector<Json> groups_;
    Clock& clock_;
    UiPort& port_;
    bool saving_ = false;
};

} // namespace varnelo
