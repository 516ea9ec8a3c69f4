#pragma once

#include "core/async/instant.h"
#include "core/errors/app_exception.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace varnelo {

class Clock;
class KeyValueStore;

// No credential store answers on this machine (none installed, no session bus, or it did not
// answer in time). Other failures of a store mean it answered and refused.
class SecretStoreUnavailableException : public AppException {
public:
    SecretStoreUnavailableException()
        : AppException("系统凭据存储不可用") {}
};

// Where the login session (a secret) is kept between runs. Operations run on the UI thread.
class SessionSecretStore {
public:
    virtual ~SessionSecretStore() = default;
    // Nullopt when nothing is stored under `key`.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<> write(std::string key, std::string value) = 0;
    // Removing what is not there succeeds.
    virtual QCoro::Task<> remove(std::string key) = 0;
};

// The OS credential store through QtKeychain (Windows Credential Manager, the Secret Service on
// Linux), entries under `service`.
class KeychainSecretStore final : public SessionSecretStore {
public:
    explicit KeychainSecretStore(QString service);

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;

private:
    QString service_;
};

// The owner-only key-value file.
class KeyValueSecretStore final : public SessionSecretStore {
public:
    explicit KeyValueSecretStore(KeyValueStore& store);

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;

private:
    KeyValueStore& store_;
};

// The credential store while it answers; the fallback store once it has not (decided by the first
// operation, logged once, kept for the run). A store that does not answer within `answerLimit`
// counts as absent. While the credential store serves, a session left in the fallback by an
// earlier run is moved into it, so no copy stays in the file.
class FallbackSecretStore final : public SessionSecretStore {
public:
    FallbackSecretStore(std::unique_ptr<SessionSecretStore> preferred,
                        std::unique_ptr<SessionSecretStore> fallback, Clock& clock,
                        Duration answerLimit = std::chrono::seconds(5));
    ~FallbackSecretStore() override;

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;

    // Nullopt until the first operation has decided.
    std::optional<bool> usesFallback() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The credential store with the key-value file as fallback, for the app.
std::unique_ptr<SessionSecretStore> makeDefaultSessionSecretStore(KeyValueStore& store, Clock& clock);

} // namespace varnelo
