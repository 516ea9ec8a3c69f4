#pragma once

#include "core/json/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnelo {

class Clock;

// The persistent key-value store: strings, string lists, booleans, integers and doubles, used
// synchronously on the UI thread. A read of a key holding another type gives nullopt. A write that
// cannot be stored throws AppException and leaves the store as it was.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<std::string> getString(const std::string& key) const = 0;
    virtual std::optional<std::vector<std::string>> getStringList(const std::string& key) const = 0;
    virtual std::optional<bool> getBool(const std::string& key) const = 0;
    virtual std::optional<std::int64_t> getInt(const std::string& key) const = 0;
    virtual std::optional<double> getDouble(const std::string& key) const = 0;
    virtual bool contains(const std::string& key) const = 0;
    virtual std::vector<std::string> keys() const = 0;

    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setStringList(const std::string& key, const std::vector<std::string>& value) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setInt(const std::string& key, std::int64_t value) = 0;
    virtual void setDouble(const std::string& key, double value) = 0;
    virtual void remove(const std::string& key) = 0;

    // A text value together with its stored form, made beforehand on any thread: a large text (a
    // thousand funds' refresh ledger) is then written without being encoded on the caller's thread.
    struct PreparedString {
        std::string value;
        std::string encoded;
    };
    static PreparedString prepareString(std::string value);
    // The same as setString(key, prepared.value).
    virtual void setPreparedString(const std::string& key, PreparedString prepared);
    // The same, but a file-backed store writes its file on a worker (a thousand funds' ledger held
    // the UI thread 5-11 ms in the write): the value reads back at once and the task ends once it is
    // on disk. A refused write (the store is read-only) throws before anything changes; a write that
    // fails on disk throws from the task while the value stays set, and goes to disk with the next
    // write of any key. Writes land in the order they were made.
    virtual QCoro::Task<> storePreparedString(const std::string& key, PreparedString prepared);
    // Runs `changes` (setters, removals) on this store as one change: the values read back at once
    // and a file-backed store writes its file once, on a worker (a settings write waits for the
    // disk, 3-90 ms on a busy machine); the task ends once they are on disk. Refused as a whole (the
    // store unchanged) when `changes` throws or the store is read-only; a disk failure throws from
    // the task while the values stay set. Writes land in the order they were made.
    virtual QCoro::Task<> storeChanges(std::function<void(KeyValueStore&)> changes);

    // The process-wide store, opened on first use in the app's settings folder.
    static KeyValueStore& shared();
};

// A store whose values live in memory as one JSON map (each value keeps its JSON kind). Base of the
// file store and of the fake used by tests.
class JsonMapKeyValueStore : public KeyValueStore {
public:
    std::optional<std::string> getString(const std::string& key) const override;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const override;
    std::optional<bool> getBool(const std::string& key) const override;
    std::optional<std::int64_t> getInt(const std::string& key) const override;
    std::optional<double> getDouble(const std::string& key) const override;
    bool contains(const std::string& key) const override;
    std::vector<std::string> keys() const override;

    void setString(const std::string& key, const std::string& value) override;
    void setStringList(const std::string& key, const std::vector<std::string>& value) override;
    void setBool(const std::string& key, bool value) override;
    void setInt(const std::string& key, std::int64_t value) override;
    void setDouble(const std::string& key, double value) override;
    void remove(const std::string& key) override;
    void setPreparedString(const std::string& key, PreparedString prepared) override;
    QCoro::Task<> storePreparedString(const std::string& key, PreparedString prepared) override;
    QCoro::Task<> storeChanges(std::function<void(KeyValueStore&)> changes) override;

protected:
    // Stores the map after a change; throws to refuse it (the change is then undone).
    virtual void persist(const Json& values) = 0;
    // What is left of storing the map after a change once this returns, to run on a worker (empty:
    // nothing); throws to refuse the change (it is then undone). By default it persists at once.
    virtual std::function<void()> persistOnWorker(const Json& values) {
        persist(values);
        return {};
    }
    // Told, right before persist, the stored form of the value just set under `key`, when the
    // caller made it beforehand.
    virtual void notePrepared(const std::string& key, const Json& value, std::string encoded) {
        (void)key;
        (void)value;
        (void)encoded;
    }
    Json& values() { return values_; }
    // True when the stored map is the one in memory (nothing refused or still on its way), so setting
    // a value the map already holds needs no store. By default never: every set is stored.
    virtual bool isStoredInLine() const { return false; }

private:
    // What puts one change of the map back: the key's previous value (none: the key was new), and
    // for a removal the place the key held.
    struct _Undo {
        std::string key;
        std::optional<Json> previous;
        std::optional<std::size_t> removedAt;
    };

    const Json* _find(const std::string& key) const;
    void _assign(const std::string& key, Json value, std::string* encoded = nullptr);
    void _undo(_Undo undo);

    Json values_ = Json::object();
    // Inside storeChanges: setters change the map only, the file is written once at the end; a
    // refusal undoes them in reverse order.
    bool deferring_ = false;
    std::vector<_Undo> undoing_;
};

// The store kept in one JSON file, loaded once and rewritten atomically (owner-only) on every change.
class JsonFileKeyValueStore final : public JsonMapKeyValueStore {
public:
    // Removes temporary files an interrupted write left beside `filePath`, then loads it when it
    // exists. A file that cannot be read as a JSON map is set aside (renamed with the suffix
    // ".corrupt-" and the time in milliseconds) and the store starts empty; when it cannot be set
    // aside, the store stays empty and refuses every write for this run, so the file is kept.
    // The time in the set-aside name comes from `clock` (the system clock without one).
    explicit JsonFileKeyValueStore(QString filePath);
    JsonFileKeyValueStore(QString filePath, Clock& clock);

    const QString& filePath() const { return filePath_; }

protected:
    void persist(const Json& values) override;
    std::function<void()> persistOnWorker(const Json& values) override;
    void notePrepared(const std::string& key, const Json& value, std::string encoded) override;
    bool isStoredInLine() const override;

private:
    struct Writer;

    void _removeStaleTemporaryFiles() const;
    // Each value as written, with its text; shared, so a rewrite keeps the unchanged ones without
    // copying them (the ledger's text is hundreds of kilobytes).
    using WrittenValue = std::shared_ptr<const std::pair<Json, std::string>>;
    using WrittenValues = std::unordered_map<std::string, WrittenValue>;

    // Each key's text with its value's, in the map's order.
    using FileParts = std::vector<std::pair<std::string, WrittenValue>>;

    // The pieces of the file's text for `values`; `written` gets each value with its text.
    FileParts _collect(const Json& values, WrittenValues& written);
    // The file's text from its pieces, on any thread.
    static QByteArray _join(const FileParts& parts);

    QString filePath_;
    // Shared with writes still on a worker, which may outlive the store.
    std::shared_ptr<Writer> writer_;
    bool readOnly_ = false;
    // Each value as last written, with its text: a rewrite encodes only the values that changed
    // (a large text, such as a thousand funds' refresh ledger, costs milliseconds to escape again).
    WrittenValues written_;
    // The stored form of the value being set, when its caller made it (see notePrepared).
    std::optional<std::pair<std::string, WrittenValue>> prepared_;
};

} // namespace varnelo
