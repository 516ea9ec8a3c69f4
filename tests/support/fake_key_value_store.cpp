/*
 * Puts switchable failures in front of a JSON-map store. Each getter checks the read failure
 * before delegating to the base class, and persist() checks the write failure. A failure stays in
 * force until heal() clears both kinds.
 */
#include "support/fake_key_value_store.h"

#include "core/errors/app_exception.h"

namespace varnelo::testing {

void FakeKeyValueStore::_checkRead() const {
    if (readFailure_) {
        throw AppException(*readFailure_);
    }
}

std::optional<std::string> FakeKeyValueStore::getString(const std::string& key) const {
    _checkRead();
    return JsonMapKeyValueStore::getString(key);
}

std::optional<std::vector<std::string>> FakeKeyValueStore::getStringList(const std::string& key) const {
    _checkRead();
    return JsonMapKeyValueStore::getStringList(key);
}

std::optional<bool> FakeKeyValueStore::getBool(const std::string& key) const {
    _checkRead();
    return JsonMapKeyValueStore::getBool(key);
}

std::optional<std::int64_t> FakeKeyValueStore::getInt(const std::string& key) const {
    _checkRead();
    return JsonMapKeyValueStore::getInt(key);
}

std::optional<double> FakeKeyValueStore::getDouble(const std::string& key) const {
    _checkRead();
    return JsonMapKeyValueStore::getDouble(key);
}

// Throws before counting, so writeCount() covers accepted writes only: two writes and one refused
// give 2. The values themselves are not looked at.
void FakeKeyValueStore::persist(const Json&) {
    if (writeFailure_) {
        throw AppException(*writeFailure_);
    }
    ++writeCount_;
}

} // namespace varnelo::testing
