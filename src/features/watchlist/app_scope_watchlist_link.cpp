/*
 * Gives the watch-list pages one interface over the session state, the screen selection and an
 * optional sort preference. Getters ask the source objects on every call and setters pass straight
 * through, so the link keeps no copy that could go stale. The sources' signals are all joined into
 * a single changed signal, after which a listener has to read again whatever it uses.
 */
#include "features/watchlist/app_scope_watchlist_link.h"

#include "app/app/screen_selection_state.h"
#include "app/models/varnelo_state_model.h"
#include "app/state/fund_sort_preference_controller.h"

namespace varnelo {

AppScopeWatchlistLink::AppScopeWatchlistLink(VarneloStateModel& state, ScreenSelectionState& selection,
                                             QObject* parent)
    : WatchlistPageLink(parent)
    , state_(state)
    , selection_(selection) {
    connect(&state, &VarneloStateModel::sessionChanged, this, &WatchlistPageLink::changed);
    connect(&selection, &ScreenSelectionState::holdingScopeChanged, this, &WatchlistPageLink::changed);
    connect(&selection, &ScreenSelectionState::groupScopeChanged, this, &WatchlistPageLink::changed);
    connect(&selection, &ScreenSelectionState::groupSelectionChanged, this, &WatchlistPageLink::changed);
    connect(&selection, &ScreenSelectionState::searchRequestedChanged, this, &WatchlistPageLink::changed);
}

std::optional<std::string> AppScopeWatchlistLink::sessionUserId() const {
    const QString user = state_.userId();
    // An empty id means no signed-in user, and callers see that as an absent value instead of an
    // empty text.
    if (user.isEmpty()) {
        return std::nullopt;
    }
    return user.toStdString();
}

bool AppScopeWatchlistLink::isFundSearchRequested() const {
    return selection_.searchRequested();
}

void AppScopeWatchlistLink::setFundSearchRequested(bool requested) {
    selection_.setSearchRequested(requested);
}

void AppScopeWatchlistLink::setSelectedGroupId(const std::string& groupId) {
    selection_.setGroupSelection(QString::fromStdString(groupId));
}

std::string AppScopeWatchlistLink::sharedScope() const {
    return selection_.groupScope().toStdString();
}

std::string AppScopeWatchlistLink::selectedGroupId() const {
    return selection_.groupSelection().toStdString();
}

std::string AppScopeWatchlistLink::holdingScope() const {
    return selection_.holdingScope().toStdString();
}

std::string AppScopeWatchlistLink::sortFieldName() const {
    // Without a preference the field is "custom" and the order not ascending, while the two sort
    // setters do nothing.
    return sortPreference_ ? sortPreference_->field().toStdString() : std::string("custom");
}

bool AppScopeWatchlistLink::sortAscending() const {
    return sortPreference_ && sortPreference_->ascending();
}

void AppScopeWatchlistLink::selectSortField(const QString& field) {
    if (sortPreference_) {
        sortPreference_->selectField(field);
    }
}

void AppScopeWatchlistLink::toggleSortOrder() {
    if (sortPreference_) {
        sortPreference_->toggleOrder();
    }
}

void AppScopeWatchlistLink::setSortPreference(FundSortPreferenceController* preference) {
    // The old preference is detached first, or it would go on raising changed. This also keeps
    // setting the same object twice from connecting it twice.
    if (sortPreference_) {
        disconnect(sortPreference_, nullptr, this, nullptr);
    }
    sortPreference_ = preference;
    if (preference) {
        connect(preference, &FundSortPreferenceController::preferenceChanged, this,
                &WatchlistPageLink::changed);
    }
    // Emitted for null as well, because the sort getters fall back to their defaults then.
    emit changed();
}

} // namespace varnelo
