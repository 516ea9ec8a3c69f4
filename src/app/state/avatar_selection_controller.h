#pragma once

#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnelo {

class LocalCacheService;

inline constexpr int kAvatarPictureCount = 23;
inline constexpr int kDefaultAvatarIndex = 22;

// The packaged pictures, index to path (relative to the app's resources).
const std::array<std::string_view, kAvatarPictureCount>& avatarPicturePaths();
// The picture of a stored index taken modulo 23 (so any integer picks one); the default picture
// without an index.
std::string_view avatarPicturePath(std::optional<std::int64_t> index);
// The default picture.
std::string_view resolveUserAvatarAsset();

// Whose choice a controller keeps: the signed-in user's id and e-mail.
struct AvatarSelectionKey {
    std::string userId;
    std::string email;

    bool operator==(const AvatarSelectionKey&) const = default;
};

struct AvatarSelectionKeyHash {
    std::size_t operator()(const AvatarSelectionKey& key) const;
};

// The picture one user chose, stored per user on this machine. Starts at the default picture and
// switches once to the stored index when its load (on a later turn) finds one, unless the user has
// tapped meanwhile.
class AvatarSelectionController : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 avatarIndex READ avatarIndex NOTIFY avatarIndexChanged)

public:
    // `cache` must outlive the controller.
    AvatarSelectionController(AvatarSelectionKey key, LocalCacheService& cache, QObject* parent = nullptr);

    const AvatarSelectionKey& key() const { return key_; }
    qint64 avatarIndex() const { return index_; }
    // Counts the user's changes; a load started before a change leaves the choice alone.
    int revision() const { return revision_; }
    // True once the stored index has been read (or the read failed).
    bool isLoaded() const { return loaded_; }

    // The next picture: shown at once, then stored. A failed write throws AppException (the new
    // picture stays).
    void next();
    // The profile header's tap: `next` with a failed write logged.
    Q_INVOKABLE void advance();

signals:
    void avatarIndexChanged();
    void loaded();

private:
    void _loadSavedIndex();

    AvatarSelectionKey key_;
    LocalCacheService& cache_;
    qint64 index_ = kDefaultAvatarIndex;
    int revision_ = 0;
    bool loaded_ = false;
};

// One controller per key, created on first use and kept for the whole run.
class AvatarSelectionRegistry {
public:
    explicit AvatarSelectionRegistry(LocalCacheService& cache);
    ~AvatarSelectionRegistry();

    AvatarSelectionController& controllerFor(const AvatarSelectionKey& key);

private:
    LocalCacheService& cache_;
    std::unordered_map<AvatarSelectionKey, std::unique_ptr<AvatarSelectionController>, AvatarSelectionKeyHash>
        controllers_;
};

} // namespace varnelo
