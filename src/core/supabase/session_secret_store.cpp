#include "core/supabase/session_secret_store.h"

#include "core/async/clock.h"
#include "core/async/race.h"
#include "core/async/shared_result.h"
#include "core/log/log.h"
#include "core/storage/key_value_store.h"

#include <qt6keychain/keychain.h>

#include <functional>

namespace varnelo {
namespace {

struct _JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QByteArray data;
};

// Runs one keychain job and waits for its end. The job deletes itself once finished.
QCoro::Task<_JobOutcome> _runJob(QKeychain::Job* job) {
    SharedResult<_JobOutcome> result;
    QObject::connect(job, &QKeychain::Job::finished, job, [result](QKeychain::Job* finished) mutable {
        _JobOutcome outcome;
        outcome.error = finished->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) {
            outcome.data = read->binaryData();
        }
        result.setValue(std::move(outcome));
    });
    job->setAutoDelete(true);
    job->start();
    co_return co_await result.wait();
}

// Keychain errors other than a missing entry: an absent store, or a refusal.
void _throwFor(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
        return;
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
    case QKeychain::CouldNotDeleteEntry:
        throw AppException("系统凭据存储拒绝了访问");
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        break;
    }
    throw SecretStoreUnavailableException();
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : service_(std::move(service)) {}

QCoro::Task<std::optional<std::string>> KeychainSecretStore::read(std::string key) {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(QString::fromStdString(key));
    const _JobOutcome outcome = co_await _runJob(job);
    if (outcome.error == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    _throwFor(outcome.error);
    co_return outcome.data.toStdString();
}

QCoro::Task<> KeychainSecretStore::write(std::string key, std::string value) {
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(QString::fromStdString(key));
    job->setBinaryData(QByteArray::fromStdString(value));
    const _JobOutcome outcome = co_await _runJob(job);
    _throwFor(outcome.error);
}

QCoro::Task<> KeychainSecretStore::remove(std::string key) {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(QString::fromStdString(key));
    const _JobOutcome outcome = co_await _runJob(job);
    _throwFor(outcome.error);
}

KeyValueSecretStore::KeyValueSecretStore(KeyValueStore& store)
    : store_(store) {}

QCoro::Task<std::optional<std::string>> KeyValueSecretStore::read(std::string key) {
    co_return store_.getString(key);
}

QCoro::Task<> KeyValueSecretStore::write(std::string key, std::string value) {
    store_.setString(key, value);
    co_return;
}

QCoro::Task<> KeyValueSecretStore::remove(std::string key) {
    if (store_.contains(key)) {
        store_.remove(key);
    }
    co_return;
}

struct FallbackSecretStore::State {
    std::unique_ptr<SessionSecretStore> preferred;
    std::unique_ptr<SessionSecretStore> fallback;
    Clock& clock;
    Duration answerLimit;
    std::optional<bool> useFallback;

    void takeFallback() {
        if (useFallback == true) {
            return;
        }
        useFallback = true;
        logWarning(LogName::app, "系统凭据存储不可用，登录会话改存本机设置文件（仅当前用户可读）");
    }

    // Runs `step` on the credential store within the answer limit; false when the store is absent
    // (the caller then uses the fallback).
    template <typename T>
    QCoro::Task<std::optional<T>> tryPreferred(std::function<QCoro::Task<T>()> step) {
        try {
            QCoro::Task<T> limited = withTimeLimit<T>(std::move(step), clock, answerLimit);
            T value = co_await std::move(limited);
            useFallback = false;
            co_return std::optional<T>(std::move(value));
        } catch (const SecretStoreUnavailableException&) {
        } catch (const TimeoutException&) {
        }
        takeFallback();
        co_return std::nullopt;
    }
};

FallbackSecretStore::FallbackSecretStore(std::unique_ptr<SessionSecretStore> preferred,
                                         std::unique_ptr<SessionSecretStore> fallback, Clock& clock,
                                         Duration answerLimit)
    : state_(
          std::make_shared<State>(State{std::move(preferred), std::move(fallback), clock, answerLimit, {}})) {
}

FallbackSecretStore::~FallbackSecretStore() = default;

std::optional<bool> FallbackSecretStore::usesFallback() const {
    return state_->useFallback;
}

QCoro::Task<std::optional<std::string>> FallbackSecretStore::read(std::string key) {
    const auto state = state_;
    if (state->useFallback != true) {
        using Value = std::optional<std::string>;
        std::function<QCoro::Task<Value>()> step = [state, key]() { return state->preferred->read(key); };
        QCoro::Task<std::optional<Value>> attempt = state->tryPreferred<Value>(std::move(step));
        const std::optional<Value> stored = co_await std::move(attempt);
        if (stored) {
            // A session an earlier run had to leave in the file moves over now. The file is written
            // only while the credential store does not answer, and emptied by every write the store
            // takes, so a copy in both is newer in the file: the store's may be a write that landed
            // after its time limit, with a refresh token spent since.
            QCoro::Task<std::optional<std::string>> readLeft = state->fallback->read(key);
            std::optional<std::string> left = co_await std::move(readLeft);
            if (!left) {
                co_return *stored;
            }
            try {
                QCoro::Task<> move = state->preferred->write(key, *left);
                co_await std::move(move);
                QCoro::Task<> clear = state->fallback->remove(key);
                co_await std::move(clear);
            } catch (...) {
                logFailure(LogName::app, "登录会话迁入系统凭据存储失败", std::current_exception());
            }
            co_return left;
        }
    }
    QCoro::Task<std::optional<std::string>> read = state->fallback->read(key);
    co_return co_await std::move(read);
}

QCoro::Task<> FallbackSecretStore::write(std::string key, std::string value) {
    const auto state = state_;
    if (state->useFallback != true) {
        std::function<QCoro::Task<bool>()> step = [state, key, value]() -> QCoro::Task<bool> {
            QCoro::Task<> write = state->preferred->write(key, value);
            co_await std::move(write);
            if (state->useFallback == true) {
                // Landed after its time limit, when the run had moved to the file: the file holds
                // the session from now on, so this older copy goes again.
                QCoro::Task<> undo = state->preferred->remove(key);
                co_await std::move(undo);
            }
            co_return true;
        };
        QCoro::Task<std::optional<bool>> attempt = state->tryPreferred<bool>(std::move(step));
        if (co_await std::move(attempt)) {
            QCoro::Task<> clear = state->fallback->remove(key);
            co_await std::move(clear);
            co_return;
        }
    }
    QCoro::Task<> write = state->fallback->write(key, value);
    co_await std::move(write);
}

QCoro::Task<> FallbackSecretStore::remove(std::string key) {
    const auto state = state_;
    // The file copy goes in any case: it may be left from a run without a credential store.
    QCoro::Task<> clear = state->fallback->remove(key);
    co_await std::move(clear);
    if (state->useFallback != true) {
        std::function<QCoro::Task<bool>()> step = [state, key]() -> QCoro::Task<bool> {
            QCoro::Task<> remove = state->preferred->remove(key);
            co_await std::move(remove);
            co_return true;
        };
        QCoro::Task<std::optional<bool>> attempt = state->tryPreferred<bool>(std::move(step));
        co_await std::move(attempt);
    }
}

std::unique_ptr<SessionSecretStore> makeDefaultSessionSecretStore(KeyValueStore& store, Clock& clock) {
    return std::make_unique<FallbackSecretStore>(
        std::make_unique<KeychainSecretStore>(QStringLiteral("Varnelo")),
        std::make_unique<KeyValueSecretStore>(store), clock);
}

} // namespace varnelo
