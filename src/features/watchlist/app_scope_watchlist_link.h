#pragma once

#include "features/watchlist/watchlist_page_link.h"

namespace varnelo {

class FundSortPreferenceController;
class ScreenSelectionState;
class VarneloStateModel;

// The watch-list pages' view of the app scope: the session's user from the QML-facing state, the
// shell's selection and open-search request from the screen-selection state. Both must outlive it.
class AppScopeWatchlistLink final : public WatchlistPageLink {
    Q_OBJECT

public:
    AppScopeWatchlistLink(VarneloStateModel& state, ScreenSelectionState& selection,
                          QObject* parent = nullptr);

    std::optional<std::string> sessionUserId() const override;
    // The controller's value never holds a failure: a failed load publishes a recovered state.
    std::optional<std::string> stateError() const override { return std::nullopt; }
    bool isFundSearchRequested() const override;
    void setFundSearchRequested(bool requested) override;
    void setSelectedGroupId(const std::string& groupId) override;
    std::string sharedScope() const override;
    std::string selectedGroupId() const override;
    std::string holdingScope() const override;
    std::string sortFieldName() const override;
    bool sortAscending() const override;
    void selectSortField(const QString& field) override;
    void toggleSortOrder() override;

    // The shared sort preference (must outlive the link); without one the default order shows.
    void setSortPreference(FundSortPreferenceController* preference);

private:
    VarneloStateModel& state_;
    ScreenSelectionState& selection_;
    FundSortPreferenceController* sortPreference_ = nullptr;
};

} // namespace varnelo
