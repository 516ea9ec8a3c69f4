/*
 * Keeps one sort field and direction in memory and mirrors them in the key-value store.
 * `initialize()` queues a single read, which is dropped if `revision_` has moved by then. User
 * changes raise the revision, publish and then write both keys, so the pages update before the
 * store does. Reads and changes alike go through `_publish`, which signals only real differences.
 */
#include "app/state/fund_sort_preference_controller.h"

#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/log/log.h"
#include "core/storage/key_value_store.h"

#include <QPointer>

#include <functional>

namespace varnelo {

namespace {

QCoro::Task<> _loadSortPreferenceOnLaterTurn(QPointer<FundSortPreferenceController> controller,
                                             std::function<void()> load) {
    co_await laterTurn();
    // `load` holds a bare `this`, so it is skipped once the controller is gone.
    if (controller) {
        load();
    }
}

} // namespace

const QStringList& fundSortFields() {
    static const QStringList fields = {QStringLiteral("custom"),        QStringLiteral("code"),
                                       QStringLiteral("todayGrowth"),   QStringLiteral("holdingCost"),
                                       QStringLiteral("todayProfit"),   QStringLiteral("todayTotal"),
                                       QStringLiteral("holdingProfit"), QStringLiteral("holdingProfitRate")};
    return fields;
}

FundSortPreferenceController::FundSortPreferenceController(KeyValueStore& store, QObject* parent)
    : QObject(parent)
    , store_(store) {}

void FundSortPreferenceController::initialize() {
    const int startRevision = revision_;
    QPointer<FundSortPreferenceController> self(this);
    detach(_loadSortPreferenceOnLaterTurn(self,
                                          [this, startRevision] {
                                              // A choice made meanwhile wins over the stored one.
                                              if (revision_ == startRevision) {
                                                  _load();
                                              }
                                              loaded_ = true;
                                              emit loaded();
                                          }),
           "排序偏好读取失败");
}

void FundSortPreferenceController::_load() {
    FundSortPreference loaded;
    try {
        const auto field = store_.getString(kFieldKey);
        // An unknown stored name leaves the field at "custom", yet the stored direction still
        // applies: "abc" with true loads as "custom" ascending.
        if (field && fundSortFields().contains(QString::fromStdString(*field))) {
            loaded.field = QString::fromStdString(*field);
        }
        loaded.ascending = store_.getBool(kAscendingKey).value_or(false);
    } catch (...) {
        logFailure(LogName::app, "排序偏好读取失败", std::current_exception());
        // Nothing is published if either read throws, so a stored field never appears without its
        // own direction.
        return;
    }
    _publish(std::move(loaded));
}

void FundSortPreferenceController::selectField(const QString& field) {
    if (!fundSortFields().contains(field)) {
        return;
    }
    ++revision_;
    // The direction goes back to descending on each selection: "code" ascending, selected again,
    // becomes "code" descending.
    _publish({field, false});
    _persist();
}

void FundSortPreferenceController::toggleOrder() {
    ++revision_;
    _publish({preference_.field, !preference_.ascending});
    _persist();
}

void FundSortPreferenceController::_publish(FundSortPreference preference) {
    // An unchanged preference emits nothing, but `selectField` still saves it and its raised
    // revision still blocks a pending load.
    if (preference == preference_) {
        return;
    }
    preference_ = std::move(preference);
    emit preferenceChanged();
}

void FundSortPreferenceController::_persist() {
    // Both keys are written each time; if this write throws, the direction is not written.
    store_.setString(kFieldKey, preference_.field.toStdString());
    store_.setBool(kAscendingKey, preference_.ascending);
}

} // namespace varnelo
