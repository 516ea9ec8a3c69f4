/*
 * Checks that one result reaches two coroutines already waiting and one that asks later.
 */
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "core/async/shared_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;

TEST(SharedResult, EveryWaiterGetsTheWholeValueOfAMovableType) {
    SharedResult<std::string> shared;
    std::vector<std::string> seen;
    const auto collect = [&]() -> QCoro::Task<> {
        // This copy shares its state with `shared`, so setting that one resumes the wait here.
        const SharedResult<std::string> result = shared;
        seen.push_back(co_await result.wait());
    };
    detach(collect(), "test");
    detach(collect(), "test");
    shared.setValue("varnelo_cache.db");
    // Moving the value out for the first waiter would leave the second without it.
    EXPECT_EQ(seen, (std::vector<std::string>(2, "varnelo_cache.db")));
    EXPECT_EQ(runTask(shared.wait()), "varnelo_cache.db"); // a late waiter too
}
