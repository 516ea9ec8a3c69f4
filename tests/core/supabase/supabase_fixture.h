#pragma once

#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_client.h"
#include "fakes/supabase_fake.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnelo::testing {

// The backend fake on a loopback port, a fake clock both sides share, and an in-memory key-value
// store standing in for where the session is kept. Clients made here store their session in it.
struct SupabaseFixture : ::testing::Test {
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    SupabaseFake fake{clock};
    FakeKeyValueStore sessionStore;

    void SetUp() override { ASSERT_TRUE(fake.listen()); }
    void TearDown() override { SupabaseClient::resetShared(); }

    std::unique_ptr<SupabaseClient> newClient() {
        return std::make_unique<SupabaseClient>(fake.clientConfig(), clock,
                                                std::make_unique<KeyValueSecretStore>(sessionStore));
    }

    // The process-wide client over the fake, its stored session restored.
    SupabaseClient& sharedClient() {
        SupabaseClient* client = runTask(SupabaseClient::initializeShared(
            fake.clientConfig(), clock, std::make_unique<KeyValueSecretStore>(sessionStore)));
        EXPECT_NE(client, nullptr);
        return *client;
    }

    // Signs `email` in through `client` with the code the fake sent.
    SupabaseSession signIn(SupabaseClient& client, const std::string& email) {
        fake.addUser(email);
        runTask(client.auth().signInWithOtp(email));
        return runTask(client.auth().verifyOtp(email, fake.lastCode(email).value_or(""), OtpType::email));
    }

    std::optional<std::string> storedSession() const {
        return sessionStore.getString(SupabaseClient::storageKeyFor(fake.baseUrl()));
    }
};

// The error a task failed with, or none when it succeeded.
template <typename T>
std::exception_ptr outcomeOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The error a task failed with, as a pointer for the classifiers and texts; a success fails the test.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
    std::exception_ptr error = outcomeOf(std::move(task));
    if (!error) {
        ADD_FAILURE() << "no failure";
    }
    return error;
}

// Whether the failure is of type E.
template <typename E>
bool isFailureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace varnelo::testing
