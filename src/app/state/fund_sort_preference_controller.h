#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace varnelo {

class KeyValueStore;

// How the watch-list pages order their rows: one field, one direction.
struct FundSortPreference {
    QString field = QStringLiteral("custom");
    bool ascending = false;

    bool operator==(const FundSortPreference&) const = default;
};

// The eight field names a preference may hold.
const QStringList& fundSortFields();

// Holds the sort preference of the watch-list pages, one for all users of the machine: loaded from
// the key-value store once (on a later turn, so a choice made before the load finishes wins) and
// saved on every change.
class FundSortPreferenceController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString field READ field NOTIFY preferenceChanged)
    Q_PROPERTY(bool ascending READ ascending NOTIFY preferenceChanged)

public:
    static constexpr const char* kFieldKey = "varnelo.apk.fund.sort.field";
    static constexpr const char* kAscendingKey = "varnelo.apk.fund.sort.ascending";

    // `store` must outlive the controller. Call `initialize` right after construction.
    explicit FundSortPreferenceController(KeyValueStore& store, QObject* parent = nullptr);

    const FundSortPreference& preference() const { return preference_; }
    QString field() const { return preference_.field; }
    bool ascending() const { return preference_.ascending; }
    int revision() const { return revision_; }
    bool isLoaded() const { return loaded_; }

    // Reads the stored preference on a later turn of the event loop; a failed read is logged and
    // keeps the default.
    void initialize();

    // One of the eight fields, descending (also when it is the current field); any other name
    // changes and writes nothing. The change shows at once; a failed write throws AppException.
    void selectField(const QString& field);
    // The current field in the other direction, then saved.
    void toggleOrder();

signals:
    void preferenceChanged();
    void loaded();

private:
    void _load();
    void _publish(FundSortPreference preference);
    void _persist();

    KeyValueStore& store_;
    FundSortPreference preference_;
    int revision_ = 0;
    bool loaded_ = false;
};

} // namespace varnelo
