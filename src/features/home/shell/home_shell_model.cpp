/*
 * Keeps the current tab, the pager and the shared selection in step. A bottom-bar tap first
 * settles the scope and then calls switchTab, which moves the tab and asks an attached pager to
 * jump; a drag arrives through handlePageChanged, which does the same scope work without a jump.
 * The selection's group scope serves both watch-list pages, so a non-holding scope is remembered
 * before a holding one overwrites it.
 */
#include "features/home/shell/home_shell_model.h"

#include "app/app/screen_selection_state.h"

namespace varnelo {

HomeShellModel::HomeShellModel(ScreenSelectionState& selection, QObject* parent)
    : QObject(parent)
    , selection_(selection) {
    // Forwarded so that bindings to holdingScope also refresh when something other than this model
    // changes the selection.
    connect(&selection_, &ScreenSelectionState::holdingScopeChanged, this,
            &HomeShellModel::holdingScopeChanged);
}

HomeShellModel::~HomeShellModel() = default;

bool HomeShellModel::isHoldingScope(const QString& scope) {
    return scope == QLatin1String("holding") || scope == QLatin1String("tiantian") ||
           scope == QLatin1String("alipay");
}

QString HomeShellModel::holdingScope() const {
    return selection_.holdingScope();
}

void HomeShellModel::setPagerAttached(bool attached) {
    pagerAttached_ = attached;
}

// The page is recorded even when nothing else happens. After a jump from switchTab, the pager's
// report equals currentIndex_ and stops here, so the scope work is not repeated.
void HomeShellModel::handlePageChanged(int page) {
    pagerPage_ = page;
    if (page == currentIndex_ || page < 0 || page >= kTabCount) {
        return;
    }
    // The scope is settled before the signal, so listeners to the tab change already read the new
    // page's scope.
    _syncScopeForPage(page);
    currentIndex_ = page;
    emit currentIndexChanged();
}

void HomeShellModel::selectBottomDestination(int index) {
    switch (index) {
    case GroupsTab:
        if (currentIndex_ == GroupsTab) {
            emit groupMenuRequested();
        } else {
            switchToFavoritesTab();
        }
        return;
    case HoldingTab:
        if (currentIndex_ == HoldingTab) {
            emit holdingMenuRequested();
        } else {
            switchToHoldingTab();
        }
        return;
    case RankingTab:
    case ProfileTab:
        if (index != currentIndex_) {
            rememberCurrentScope();
            switchTab(index);
        }
        return;
    default:
        return;
    }
}

// Leaves the scopes alone: callers settle them first. Without an attached pager only the tab
// changes and no jump is requested.
void HomeShellModel::switchTab(int index) {
    if (index < 0 || index >= kTabCount) {
        return;
    }
    if (index != currentIndex_) {
        currentIndex_ = index;
        emit currentIndexChanged();
    }
    if (pagerAttached_ && pagerPage_ != index) {
        // Recorded before the signal, so a nested call for the same tab requests no second jump.
        pagerPage_ = index;
        emit pagerJumpRequested(index);
    }
}

void HomeShellModel::switchToFavoritesTab() {
    activateFavoritesScope();
    switchTab(GroupsTab);
}

void HomeShellModel::switchToHoldingTab() {
    activateHoldingScope();
    switchTab(HoldingTab);
}

void HomeShellModel::openFundSearch() {
    if (currentIndex_ == RankingTab || currentIndex_ == ProfileTab) {
        switchToFavoritesTab();
    }
    selection_.setSearchRequested(true);
}

void HomeShellModel::applyHoldingScope(const QString& scope) {
    selection_.setHoldingScope(scope);
    selection_.setGroupScope(scope);
    selection_.setGroupSelection(QString());
}

// The id counts only for the scope "group": ("all", "g1") stores an empty group.
void HomeShellModel::applyFavoriteScope(const QString& scope, const QString& groupId) {
    const QString id = scope == QLatin1String("group") ? groupId : QString();
    _remember(scope, id);
    selection_.setGroupScope(scope);
    selection_.setGroupSelection(id);
}

void HomeShellModel::rememberCurrentScope() {
    const QString scope = selection_.groupScope();
    if (isHoldingScope(scope)) {
        return;
    }
    _remember(scope, scope == QLatin1String("group") ? selection_.groupSelection() : QString());
}

// A non-holding scope is already right and is merely remembered; only a holding scope is replaced
// by the remembered pair.
void HomeShellModel::activateFavoritesScope() {
    rememberCurrentScope();
    if (isHoldingScope(selection_.groupScope())) {
        applyFavoriteScope(rememberedScope_, rememberedGroupId_);
    }
}

void HomeShellModel::activateHoldingScope() {
    // Must come first. With "group" and "g1" selected, this saves both before applyHoldingScope
    // clears the group, and activateFavoritesScope can bring them back.
    rememberCurrentScope();
    applyHoldingScope(selection_.holdingScope());
}

void HomeShellModel::handlePageScopeChanged(const QString& scope, const QString& groupId) {
    if (isHoldingScope(scope)) {
        applyHoldingScope(scope);
        switchTab(HoldingTab);
    } else {
        applyFavoriteScope(scope, groupId);
        switchTab(GroupsTab);
    }
}

void HomeShellModel::_syncScopeForPage(int page) {
    if (page == GroupsTab) {
        activateFavoritesScope();
    } else if (page == HoldingTab) {
        activateHoldingScope();
    } else {
        rememberCurrentScope();
    }
}

void HomeShellModel::_remember(const QString& scope, const QString& groupId) {
    if (scope == rememberedScope_ && groupId == rememberedGroupId_) {
        return;
    }
    rememberedScope_ = scope;
    rememberedGroupId_ = groupId;
    emit rememberedScopeChanged();
}

} // namespace varnelo
