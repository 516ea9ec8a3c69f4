#include "core/storage/key_value_store.h"

#include "core/async/clock.h"
#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "core/platform/config_location.h"
#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace varnelo {
namespace {

constexpr const char* kStoreFileName = "varnelo_preferences.json";

} // namespace

KeyValueStore& KeyValueStore::shared() {
    static JsonFileKeyValueStore store(appConfigFolder() + QLatin1Char('/') + QLatin1String(kStoreFileName));
    return store;
}

namespace {

// Before a new key goes into a full map, its entries move to a larger one: the vector would copy
// every value as it grows (its keys are const, so its elements cannot move), the ledger's text too.
void _makeRoomForOneMore(Json::object_t& entries) {
    if (entries.size() < entries.capacity()) {
        return;
    }
    Json::object_t larger;
    larger.reserve(std::max<std::size_t>(8, entries.size() * 2));
    for (auto& entry : entries) {
        larger.emplace_back(entry.first, std::move(entry.second));
    }
    entries = std::move(larger);
}

} // namespace

const Json* JsonMapKeyValueStore::_find(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &*it;
}

std::optional<std::string> JsonMapKeyValueStore::getString(const std::string& key) const {
    const Json* value = _find(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> JsonMapKeyValueStore::getStringList(const std::string& key) const {
    const Json* value = _find(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::optional<bool> JsonMapKeyValueStore::getBool(const std::string& key) const {
    const Json* value = _find(key);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::int64_t> JsonMapKeyValueStore::getInt(const std::string& key) const {
    const Json* value = _find(key);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

std::optional<double> JsonMapKeyValueStore::getDouble(const std::string& key) const {
    const Json* value = _find(key);
    if (!value || !value->is_number_float()) {
        return std::nullopt;
    }
    return value->get<double>();
}

bool JsonMapKeyValueStore::contains(const std::string& key) const {
    return _find(key) != nullptr;
}

std::vector<std::string> JsonMapKeyValueStore::keys() const {
    std::vector<std::string> all;
    all.reserve(values_.size());
    for (auto it = values_.begin(); it != values_.end(); ++it) {
        all.push_back(it.key());
    }
    return all;
}

void JsonMapKeyValueStore::_assign(const std::string& key, Json value, std::string* encoded) {
    // Sync records are saved after every refresh, mostly unchanged, and each rewrite of the file
    // waits for the disk on the caller's thread.
    if (encoded == nullptr && !value.is_null() && isStoredInLine()) {
        const Json* held = _find(key);
        // Same kind too: 1 and 1.0 are equal but written differently.
        if (held != nullptr && held->type() == value.type() && *held == value) {
            return;
        }
    }
    // Changed in place, never through a copy of the map: a thousand funds' ledger makes it large
    // (each copy of it cost about a millisecond).
    _Undo undo{.key = key};
    if (value.is_null()) {
        // The removed value and its place, not a copy of the map (it holds the ledger's text).
        Json::object_t& entries = values_.get_ref<Json::object_t&>();
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&key](const auto& entry) { return entry.first == key; });
        if (found == entries.end()) {
            return;
        }
        undo.removedAt = static_cast<std::size_t>(found - entries.begin());
        undo.previous = std::move(found->second);
        entries.erase(found);
    } else if (const auto found = values_.find(key); found != values_.end()) {
        undo.previous = std::exchange(found.value(), std::move(value));
    } else {
        _makeRoomForOneMore(values_.get_ref<Json::object_t&>());
        values_[key] = std::move(value);
    }
    if (encoded != nullptr) {
        notePrepared(key, values_[key], std::move(*encoded));
    }
    if (deferring_) {
        undoing_.push_back(std::move(undo));
        return;
    }
    try {
        persist(values_);
    } catch (...) {
        _undo(std::move(undo));
        throw;
    }
}

void JsonMapKeyValueStore::_undo(_Undo undo) {
    if (undo.removedAt) {
        // Back in its place: the keys after it keep the file's order.
        Json::object_t& entries = values_.get_ref<Json::object_t&>();
        Json::object_t restored;
        restored.reserve(entries.size() + 1);
        const std::size_t at = std::min(*undo.removedAt, entries.size());
        std::size_t index = 0;
        for (auto& entry : entries) {
            if (index++ == at) {
                restored.emplace_back(undo.key, std::move(*undo.previous));
            }
            restored.emplace_back(entry.first, std::move(entry.second));
        }
        if (at == entries.size()) {
            restored.emplace_back(undo.key, std::move(*undo.previous));
        }
        entries = std::move(restored);
    } else if (undo.previous) {
        values_[undo.key] = std::move(*undo.previous);
    } else {
        values_.erase(undo.key);
    }
}

void JsonMapKeyValueStore::setString(const std::string& key, const std::string& value) {
    _assign(key, Json(value));
}

KeyValueStore::PreparedString KeyValueStore::prepareString(std::string value) {
    std::string encoded = dumpJson(Json(value));
    return PreparedString{std::move(value), std::move(encoded)};
}

void KeyValueStore::setPreparedString(const std::string& key, PreparedString prepared) {
    setString(key, prepared.value);
}

void JsonMapKeyValueStore::setPreparedString(const std::string& key, PreparedString prepared) {
    _assign(key, Json(std::move(prepared.value)), &prepared.encoded);
}

QCoro::Task<> KeyValueStore::storePreparedString(const std::string& key, PreparedString prepared) {
    setPreparedString(key, std::move(prepared));
    co_return;
}

QCoro::Task<> JsonMapKeyValueStore::storePreparedString(const std::string& key, PreparedString prepared) {
    auto storing = storeChanges(
        [&key, &prepared](KeyValueStore& store) { store.setPreparedString(key, std::move(prepared)); });
    co_await std::move(storing);
}

QCoro::Task<> KeyValueStore::storeChanges(std::function<void(KeyValueStore&)> changes) {
    changes(*this);
    co_return;
}

QCoro::Task<> JsonMapKeyValueStore::storeChanges(std::function<void(KeyValueStore&)> changes) {
    std::function<void()> disk;
    deferring_ = true;
    undoing_.clear();
    try {
        changes(*this);
        deferring_ = false;
        if (!undoing_.empty()) {
            disk = persistOnWorker(values_);
        }
    } catch (...) {
        deferring_ = false;
        for (auto undo = undoing_.rbegin(); undo != undoing_.rend(); ++undo) {
            _undo(std::move(*undo));
        }
        undoing_.clear();
        throw;
    }
    undoing_.clear();
    if (disk) {
        auto writing = runOnPool(*QThreadPool::globalInstance(), std::move(disk));
        co_await std::move(writing);
    }
}

void JsonMapKeyValueStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
    Json list = Json::array();
    for (const auto& item : value) {
        list.push_back(item);
    }
    _assign(key, std::move(list));
}

void JsonMapKeyValueStore::setBool(const std::string& key, bool value) {
    _assign(key, Json(value));
}

void JsonMapKeyValueStore::setInt(const std::string& key, std::int64_t value) {
    _assign(key, Json(value));
}

void JsonMapKeyValueStore::setDouble(const std::string& key, double value) {
    if (!std::isfinite(value)) {
        // JSON has no form for it; refusing keeps the file readable.
        throw AppException("无法保存非有限数值：" + key);
    }
    _assign(key, Json(value));
}

void JsonMapKeyValueStore::remove(const std::string& key) {
    if (!contains(key)) {
        return;
    }
    _assign(key, Json());
}

// Writes the file in the order its texts were made, from any thread: a text made before the one
// on disk is dropped, never written over it.
struct JsonFileKeyValueStore::Writer {
    QString path;
    std::mutex mutex;
    // Made on the UI thread; a text's number says where it stands.
    std::uint64_t made = 0;
    std::uint64_t written = 0;

    void write(const QByteArray& text, std::uint64_t number) {
        const std::lock_guard lock(mutex);
        if (number <= written) {
            return;
        }
        const ScopedStep step("settings file write");
        writeFileAtomically(path, text);
        written = number;
    }
};

JsonFileKeyValueStore::JsonFileKeyValueStore(QString filePath)
    : JsonFileKeyValueStore(std::move(filePath), Clock::system()) {}

JsonFileKeyValueStore::JsonFileKeyValueStore(QString filePath, Clock& clock)
    : filePath_(std::move(filePath))
    , writer_(std::make_shared<Writer>()) {
    writer_->path = filePath_;
    _removeStaleTemporaryFiles();
    QFile file(filePath_);
    if (!file.exists()) {
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw AppException("无法读取设置文件：" + file.errorString().toStdString());
    }
    const QByteArray bytes = file.readAll();
    file.close();
    const auto parsed =
        parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (parsed && parsed->is_object()) {
        values() = *parsed;
        return;
    }
    // Keep the unreadable file for inspection instead of overwriting it with the next write.
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    const QString aside = filePath_ + QStringLiteral(".corrupt-") + QString::number(ms);
    if (!QFile::rename(filePath_, aside)) {
        readOnly_ = true;
        logWarning(LogName::localCacheService,
                   "设置文件无法解析，也无法另存；本次运行不会保存设置：" + filePath_.toStdString());
        return;
    }
    logWarning(LogName::localCacheService, "设置文件无法解析，已另存并重新开始：" + aside.toStdString());
}

void JsonFileKeyValueStore::_removeStaleTemporaryFiles() const {
    // The atomic writer's temporary file is the file name, "." and six letters or digits; one left
    // behind belongs to a write that never finished.
    const QFileInfo info(filePath_);
    const QRegularExpression temporary(QLatin1Char('^') + QRegularExpression::escape(info.fileName()) +
                                       QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    const QDir folder = info.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
        if (temporary.match(name).hasMatch()) {
            QFile::remove(folder.filePath(name));
        }
    }
}

void JsonFileKeyValueStore::persist(const Json& values) {
    if (readOnly_) {
        prepared_.reset();
        throw AppException("设置文件已损坏且无法另存，本次运行不会保存设置");
    }
    WrittenValues written;
    const QByteArray text = _join(_collect(values, written));
    writer_->write(text, ++writer_->made);
    written_ = std::move(written);
}

std::function<void()> JsonFileKeyValueStore::persistOnWorker(const Json& values) {
    if (readOnly_) {
        prepared_.reset();
        throw AppException("设置文件已损坏且无法另存，本次运行不会保存设置");
    }
    // The texts are the values' whether or not the disk takes them: the map keeps the value.
    WrittenValues written;
    // The pieces are immutable and shared: the worker joins them (a megabyte of text took the UI
    // thread a millisecond or two to put together).
    auto parts = std::make_shared<const FileParts>(_collect(values, written));
    written_ = std::move(written);
    return [writer = writer_, parts = std::move(parts), number = ++writer_->made] {
        writer->write(_join(*parts), number);
    };
}

JsonFileKeyValueStore::FileParts JsonFileKeyValueStore::_collect(const Json& values, WrittenValues& written) {
    const auto prepared = std::exchange(prepared_, std::nullopt);
    FileParts parts;
    parts.reserve(values.size());
    for (auto it = values.begin(); it != values.end(); ++it) {
        const WrittenValue* known = nullptr;
        if (prepared && prepared->first == it.key()) {
            known = &prepared->second;
        } else if (const auto found = written_.find(it.key()); found != written_.end()) {
            known = &found->second;
        }
        // Same kind too: 1 and 1.0 are equal but written differently.
        const bool unchanged =
            known != nullptr && (*known)->first.type() == it.value().type() && (*known)->first == it.value();
        WrittenValue value =
            unchanged
                ? *known
                : std::make_shared<const std::pair<Json, std::string>>(it.value(), dumpJson(it.value()));
        std::string key;
        appendJsonText(key, Json(it.key()));
        parts.emplace_back(std::move(key), value);
        written.emplace(it.key(), std::move(value));
    }
    return parts;
}

QByteArray JsonFileKeyValueStore::_join(const FileParts& parts) {
    // The text dumpJson gives for the whole map.
    qsizetype size = 2;
    for (const auto& [key, value] : parts) {
        size += static_cast<qsizetype>(key.size() + value->second.size() + 2);
    }
    QByteArray text;
    text.reserve(size);
    text.append('{');
    for (const auto& [key, value] : parts) {
        if (text.size() > 1) {
            text.append(',');
        }
        text.append(key.data(), static_cast<qsizetype>(key.size()));
        text.append(':');
        text.append(value->second.data(), static_cast<qsizetype>(value->second.size()));
    }
    text.append('}');
    return text;
}

bool JsonFileKeyValueStore::isStoredInLine() const {
    const std::lock_guard lock(writer_->mutex);
    return !readOnly_ && writer_->written == writer_->made;
}

void JsonFileKeyValueStore::notePrepared(const std::string& key, const Json& value, std::string encoded) {
    prepared_.emplace(key, std::make_shared<const std::pair<Json, std::string>>(value, std::move(encoded)));
}

} // namespace varnelo
