#pragma once

#include "core/storage/key_value_store.h"

#include <optional>
#include <string>

namespace varnelo::testing {

// An in-memory key-value store that a test can make fail: writes (the change is refused and the
// store unchanged) or reads (every getter throws).
class FakeKeyValueStore final : public JsonMapKeyValueStore {
public:
    void failWrites(std::string message = "写入失败") { writeFailure_ = std::move(message); }
    void failReads(std::string message = "读取失败") { readFailure_ = std::move(message); }
    void heal() {
        writeFailure_.reset();
        readFailure_.reset();
    }
    int writeCount() const { return writeCount_; }

    std::optional<std::string> getString(const std::string& key) const override;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const override;
    std::optional<bool> getBool(const std::string& key) const override;
    std::optional<std::int64_t> getInt(const std::string& key) const override;
    std::optional<double> getDouble(const std::string& key) const override;

protected:
    void persist(const Json& values) override;

private:
    void _checkRead() const;
    std::optional<std::string> writeFailure_;
    std::optional<std::string> readFailure_;
    int writeCount_ = 0;
};

} // namespace varnelo::testing
