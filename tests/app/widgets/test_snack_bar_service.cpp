/*
 * Drives a queue of short on-screen messages with a hand-moved clock, so each change can be pinned
 * to the millisecond. The tests queue texts, advance the clock or dismiss, then read the visible
 * text and the waiting ones. A waiting text gets its own full duration, counted from the moment it
 * appears.
 */
#include "app/widgets/snack_bar_service.h"
#include "support/fake_clock.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>

namespace varnelo {
namespace {

using testing::FakeClock;
using namespace std::chrono_literals;

TEST(SnackBarService, ShowsQueuedMessagesOneAtATimeForFourSecondsEach) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    SnackBarService snackBars(clock);
    QSignalSpy shown(&snackBars, &SnackBarService::shown);

    snackBars.show(QStringLiteral("已同步到云端"));
    snackBars.show(QStringLiteral("已保存本地，云端同步失败"));
    // A blank text is dropped: it is missing from queuedTexts() and from the two signals counted
    // at the end.
    snackBars.show(QStringLiteral("   "));
    EXPECT_EQ(snackBars.text(), QStringLiteral("已同步到云端"));
    EXPECT_EQ(snackBars.queuedTexts(), QStringList{QStringLiteral("已保存本地，云端同步失败")});

    clock.advance(3999ms);
    EXPECT_EQ(snackBars.text(), QStringLiteral("已同步到云端"));
    clock.advance(1ms);
    EXPECT_EQ(snackBars.text(), QStringLiteral("已保存本地，云端同步失败"));
    EXPECT_TRUE(snackBars.queuedTexts().isEmpty());
    clock.advance(4s);
    EXPECT_FALSE(snackBars.isShowing());
    EXPECT_EQ(snackBars.text(), QString());
    // The signal marks a text becoming visible, not a call to show(): three calls, two signals.
    ASSERT_EQ(shown.count(), 2);
    EXPECT_EQ(shown.at(1).at(0).toString(), QStringLiteral("已保存本地，云端同步失败"));
}

TEST(SnackBarService, DismissingShowsTheNextAtOnceWithAFullDuration) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    SnackBarService snackBars(clock);
    snackBars.show(QStringLiteral("一"));
    snackBars.show(QStringLiteral("二"), 2s);
    clock.advance(3s);
    // The first text still had 1 s left. That remainder must not carry over: the second runs its
    // own 2 s from here.
    snackBars.dismiss();
    EXPECT_EQ(snackBars.text(), QStringLiteral("二"));
    clock.advance(1999ms);
    EXPECT_EQ(snackBars.text(), QStringLiteral("二"));
    clock.advance(1ms);
    EXPECT_FALSE(snackBars.isShowing());

    // A message after the queue ran dry shows at once.
    snackBars.show(QStringLiteral("三"));
    EXPECT_EQ(snackBars.text(), QStringLiteral("三"));
    snackBars.clear();
    EXPECT_FALSE(snackBars.isShowing());
    // clear() must also drop the timer armed for the third text.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

} // namespace
} // namespace varnelo
