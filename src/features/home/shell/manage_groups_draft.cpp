/*
 * Edits a private list of group maps for the manage dialog and exposes it to QML as rows with a
 * key and a name. Renames, moves, additions and confirmed deletions touch only this list; save()
 * and close() merely emit signals, leaving the storing and the closing to whoever listens.
 * Deleting is the one step that waits for the user, so it looks up its row afresh after the
 * answer. The free functions hold the drop, name-length and question-text rules apart from the
 * model.
 */
#include "features/home/shell/manage_groups_draft.h"

#include "app/widgets/ui_port.h"
#include "core/async/clock.h"
#include "core/async/detach.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

#include <QPointer>
#include <QTextBoundaryFinder>

namespace varnelo {

namespace {

// Grapheme boundaries of `text`, the end included.
std::vector<int> _groupNameBoundaries(const QString& text) {
    // The search starts at 0 and does not report it, so the number of entries equals the number of
    // graphemes, and entry n - 1 is where the nth grapheme ends.
    std::vector<int> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int position = finder.toNextBoundary(); position != -1; position = finder.toNextBoundary()) {
        boundaries.push_back(static_cast<int>(position));
    }
    return boundaries;
}

QString _groupNameText(const Json& group) {
    return QString::fromStdString(asString(jsonField(group, "name")));
}

} // namespace

// Removing the dragged row shifts the later ones up by one. In a list of three, dragging row 0 to
// the end gives newIndex 3 and lands at 2; dragging row 2 to the top gives 0 and stays 0.
int reorderedGroupIndex(int oldIndex, int newIndex) {
    return newIndex > oldIndex ? newIndex - 1 : newIndex;
}

QString limitGroupNameEdit(const QString& previous, const QString& typed) {
    const std::vector<int> boundaries = _groupNameBoundaries(typed);
    if (static_cast<int>(boundaries.size()) <= kGroupNameMaxLength) {
        return typed;
    }
    // With exactly eight graphemes in the field, an extra one typed in the middle is refused;
    // cutting instead would push out the last one. A shorter field that receives a long paste
    // falls through to the cut.
    if (static_cast<int>(_groupNameBoundaries(previous).size()) == kGroupNameMaxLength) {
        return previous;
    }
    // Boundaries are offsets in UTF-16 units, so the cut falls after the eighth whole grapheme and
    // cannot split an emoji or a combined character.
    return typed.left(boundaries[kGroupNameMaxLength - 1]);
}

QString deleteGroupMessage(const QString& name, int fundCount) {
    // Joined, not substituted: a name holding "%1" or "%L2" stays as typed.
    QString message = QStringLiteral("确定删除分组“") + name + QStringLiteral("”吗？");
    if (fundCount > 0) {
        message += QStringLiteral("分组内的 ") + QString::number(fundCount) +
                   QStringLiteral(" 只基金会从该分组移除，但不会删除基金本身和持仓。");
    }
    return message;
}

ManageGroupsDraft::ManageGroupsDraft(std::vector<Json> groups, Clock& clock, UiPort& port, QObject* parent)
    : QAbstractListModel(parent)
    , groups_(std::move(groups))
    , clock_(clock)
    , port_(port) {}

ManageGroupsDraft::~ManageGroupsDraft() = default;

int ManageGroupsDraft::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent reports none.
    return parent.isValid() ? 0 : count();
}

QVariant ManageGroupsDraft::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) {
        return {};
    }
    switch (role) {
    case KeyRole:
        return _keyOf(index.row());
    case NameRole:
        return _groupNameText(groups_[static_cast<std::size_t>(index.row())]);
    default:
        return {};
    }
}

QHash<int, QByteArray> ManageGroupsDraft::roleNames() const {
    return {{KeyRole, "groupKey"}, {NameRole, "name"}};
}

void ManageGroupsDraft::setSaving(bool saving) {
    if (saving_ != saving) {
        saving_ = saving;
        emit savingChanged();
    }
}

void ManageGroupsDraft::rename(int row, const QString& text) {
    if (row < 0 || row >= count()) {
        return;
    }
    // Kept in a local because the trimmed result is copied out of it on the next line.
    const std::string typed = text.toStdString();
    groups_[static_cast<std::size_t>(row)]["name"] = std::string(trimText(typed));
}

void ManageGroupsDraft::move(int oldIndex, int newIndex) {
    // newIndex may equal count(), which means a drop after the last row; oldIndex must name an
    // existing row.
    if (oldIndex < 0 || oldIndex >= count() || newIndex < 0 || newIndex > count()) {
        return;
    }
    const int target = reorderedGroupIndex(oldIndex, newIndex);
    // Dropping a row before itself or before its successor changes nothing, and beginMoveRows does
    // not accept such a move. For row 1 these are the new indices 1 and 2.
    if (target == oldIndex) {
        return;
    }
    // Qt's destination is the index before the removal, as the drop reports it.
    beginMoveRows({}, oldIndex, oldIndex, {}, newIndex);
    Json moved = std::move(groups_[static_cast<std::size_t>(oldIndex)]);
    groups_.erase(groups_.begin() + oldIndex);
    // Uses target, not newIndex, because the erase has already shortened the list.
    groups_.insert(groups_.begin() + target, std::move(moved));
    endMoveRows();
}

void ManageGroupsDraft::addGroup() {
    // Two taps within one microsecond of the clock would share an id.
    auto micros = clock_.now().time_since_epoch().count();
    std::string id;
    do {
        // The number goes up by one until no row has the key, so a clash at 500 yields 501.
        id = "apk_group_" + std::to_string(micros++);
    } while (_rowOfKey(QString::fromStdString(id)) >= 0);
    Json group = Json::object();
    group["id"] = id;
    group["name"] = "";
    group["codes"] = Json::array();
    group["sort"] = static_cast<std::int64_t>(groups_.size());
    beginInsertRows({}, count(), count());
    groups_.push_back(std::move(group));
    endInsertRows();
    emit countChanged();
}

void ManageGroupsDraft::requestDelete(int row) {
    detach(confirmDelete(row), "删除分组失败");
}

QCoro::Task<bool> ManageGroupsDraft::confirmDelete(int row) {
    if (row < 0 || row >= count()) {
        co_return false;
    }
    // The draft may be destroyed while the question is open. Members are reached through this
    // pointer after the wait, and only once it has been checked.
    QPointer<ManageGroupsDraft> self(this);
    // This reference and the one to the codes are used only before the wait; later edits to the
    // list could leave them dangling.
    const Json& group = groups_[static_cast<std::size_t>(row)];
    const QString key = _keyOf(row);
    QString name = QString::fromStdString(std::string(trimText(asString(jsonField(group, "name")))));
    if (name.isEmpty()) {
        name = QStringLiteral("未命名分组");
    }
    int fundCount = 0;
    const Json& codes = jsonField(group, "codes");
    if (codes.is_array()) {
        for (const Json& code : codes) {
            // Blank codes are left out, so the number in the question covers only entries with
            // text.
            if (!trimText(asString(code)).empty()) {
                ++fundCount;
            }
        }
    }
    UiRequest question = UiRequest::confirm(QStringLiteral("删除分组"), deleteGroupMessage(name, fundCount),
                                            QStringLiteral("确认删除"), QStringLiteral("取消"), true);
    auto asking = port_.request(std::move(question));
    const UiResult answer = co_await std::move(asking);
    if (!self || !answer.accepted) {
        co_return false;
    }
    // Rows may have moved while the question was open: the row is found again by its key.
    const int current = self->_rowOfKey(key);
    // The row may already be gone, for example through a second question about the same group.
    if (current < 0) {
        co_return false;
    }
    self->beginRemoveRows({}, current, current);
    self->groups_.erase(self->groups_.begin() + current);
    self->endRemoveRows();
    emit self->countChanged();
    co_return true;
}

void ManageGroupsDraft::save() {
    // Ignored while a save is running, so a second tap does not start another.
    if (!saving_) {
        emit saveRequested();
    }
}

void ManageGroupsDraft::close() {
    emit closeRequested();
}

int ManageGroupsDraft::_rowOfKey(const QString& key) const {
    for (int row = 0; row < count(); ++row) {
        if (_keyOf(row) == key) {
            return row;
        }
    }
    return -1;
}

QString ManageGroupsDraft::_keyOf(int row) const {
    const Json& id = jsonField(groups_[static_cast<std::size_t>(row)], "id");
    const std::string text = asString(id);
    return id.is_null() || text.empty() ? QString::number(row) : QString::fromStdString(text);
}

} // namespace varnelo
