#include "features/watchlist/app_scope_watchlist_link.h"

#include "app/models/varnelo_state_model.h"
#include "app/state/screen_selection_state.h"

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

} // namespace varnelo
