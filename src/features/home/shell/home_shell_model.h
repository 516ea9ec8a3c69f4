#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

class ScreenSelectionState;

// The home shell's rules: which of the four tabs is current, which scope the two watch-list pages
// show, the watch-list scope remembered while a holding scope is applied, the re-tap of a tab and
// the header's search. It writes the shared selection (holding scope, watch-list scope, selected
// group, search request) and asks its owner, through signals, to open the two menus and to move
// the pager. QML only binds to it.
class HomeShellModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app scope makes the shell's model")
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)
    Q_PROPERTY(QString rememberedScope READ rememberedScope NOTIFY rememberedScopeChanged)
    Q_PROPERTY(QString rememberedGroupId READ rememberedGroupId NOTIFY rememberedScopeChanged)
    Q_PROPERTY(QString holdingScope READ holdingScope NOTIFY holdingScopeChanged)

public:
    static constexpr int kTabCount = 4;
    enum Tab { GroupsTab = 0, HoldingTab = 1, RankingTab = 2, ProfileTab = 3 };
    Q_ENUM(Tab)

    // `selection` must outlive the model.
    explicit HomeShellModel(ScreenSelectionState& selection, QObject* parent = nullptr);
    ~HomeShellModel() override;

    static bool isHoldingScope(const QString& scope);

    int currentIndex() const { return currentIndex_; }
    QString rememberedScope() const { return rememberedScope_; }
    QString rememberedGroupId() const { return rememberedGroupId_; }
    QString holdingScope() const;
    ScreenSelectionState& selection() const { return selection_; }

    // ---- Pager. The view reports whether its pager exists and which page it shows.
    Q_INVOKABLE void setPagerAttached(bool attached);
    bool isPagerAttached() const { return pagerAttached_; }
    int pagerPage() const { return pagerPage_; }
    // The pager settled on `page` (a drag or a jump).
    Q_INVOKABLE void handlePageChanged(int page);

    // ---- Tabs.
    Q_INVOKABLE void selectBottomDestination(int index);
    Q_INVOKABLE void switchTab(int index);
    void switchToFavoritesTab();
    void switchToHoldingTab();
    // The header's search button.
    Q_INVOKABLE void openFundSearch();

    // ---- Scopes.
    void applyHoldingScope(const QString& scope);
    void applyFavoriteScope(const QString& scope, const QString& groupId = {});
    void rememberCurrentScope();
    void activateFavoritesScope();
    void activateHoldingScope();
    // What both watch-list pages call when the user picks a scope on them.
    Q_INVOKABLE void handlePageScopeChanged(const QString& scope, const QString& groupId);

signals:
    void currentIndexChanged();
    void rememberedScopeChanged();
    void holdingScopeChanged();
    // The pager must show `page` at once, without animation.
    void pagerJumpRequested(int page);
    // The current tab was tapped again.
    void groupMenuRequested();
    void holdingMenuRequested();

private:
    void _syncScopeForPage(int page);
    void _remember(const QString& scope, const QString& groupId);

    ScreenSelectionState& selection_;
    int currentIndex_ = GroupsTab;
    bool pagerAttached_ = false;
    int pagerPage_ = GroupsTab;
    QString rememberedScope_ = QStringLiteral("all");
    QString rememberedGroupId_;
};

} // namespace varnelo
