/*
 * Maps a picture index to a packaged image and keeps each user's choice in step with the local
 * cache. A new controller shows the default at once and queues one read of the cache; `revision_`,
 * raised by every tap, tells that read whether it still may replace the index. A tap goes through
 * `next()`, which changes the index, signals, then saves. The registry hands out one controller
 * per key, so callers asking with an equal key share the same index and revision.
 */
#include "app/state/avatar_selection_controller.h"

#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/log/log.h"
#include "data/services/local/local_cache_service.h"

#include <functional>

namespace varnelo {

namespace {

// The position in this table is what gets stored, so reordering entries changes the picture a
// saved index shows. The default picture must stay at `kDefaultAvatarIndex`, the last place.
constexpr std::array<std::string_view, kAvatarPictureCount> _kAvatarPictures = {
    "assets/images/avatars/head-10.webp",      "assets/images/avatars/head-11.webp",
    "assets/images/avatars/head-12.webp",      "assets/images/avatars/head-13.webp",
    "assets/images/avatars/head-14.webp",      "assets/images/avatars/head-15.webp",
    "assets/images/avatars/head-16.webp",      "assets/images/avatars/head-17.webp",
    "assets/images/avatars/head-18.webp",      "assets/images/avatars/head-19.webp",
    "assets/images/avatars/head-2.webp",       "assets/images/avatars/head-20.webp",
    "assets/images/avatars/head-21.webp",      "assets/images/avatars/head-22.webp",
    "assets/images/avatars/head-23.webp",      "assets/images/avatars/head-24.webp",
    "assets/images/avatars/head-3.webp",       "assets/images/avatars/head-4.webp",
    "assets/images/avatars/head-5.webp",       "assets/images/avatars/head-7.webp",
    "assets/images/avatars/head-8.webp",       "assets/images/avatars/head-9.webp",
    "assets/images/avatars/default-heart.jpg",
};

std::int64_t _wrapAvatarIndex(std::int64_t index) {
    // In C++ the remainder of a negative number is negative or zero, hence the second step: -1
    // gives -1, then 22, then 22. 23 gives 0, then 23, then 0.
    return ((index % kAvatarPictureCount) + kAvatarPictureCount) % kAvatarPictureCount;
}

QCoro::Task<> _loadAvatarOnLaterTurn(QPointer<AvatarSelectionController> controller,
                                     std::function<void()> load) {
    co_await laterTurn();
    // The controller may be destroyed before the later turn; `load` captures a bare `this`, so it
    // may run only while the pointer is set.
    if (controller) {
        load();
    }
}

} // namespace

const std::array<std::string_view, kAvatarPictureCount>& avatarPicturePaths() {
    return _kAvatarPictures;
}

std::string_view avatarPicturePath(std::optional<std::int64_t> index) {
    if (!index) {
        return resolveUserAvatarAsset();
    }
    return _kAvatarPictures.at(static_cast<std::size_t>(_wrapAvatarIndex(*index)));
}

std::string_view resolveUserAvatarAsset() {
    return _kAvatarPictures.at(kDefaultAvatarIndex);
}

std::size_t AvatarSelectionKeyHash::operator()(const AvatarSelectionKey& key) const {
    const std::size_t first = std::hash<std::string>{}(key.userId);
    return first ^
           (std::hash<std::string>{}(key.email) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

AvatarSelectionController::AvatarSelectionController(AvatarSelectionKey key, LocalCacheService& cache,
                                                     QObject* parent)
    : QObject(parent)
    , key_(std::move(key))
    , cache_(cache) {
    const int startRevision = revision_;
    QPointer<AvatarSelectionController> self(this);
    detach(_loadAvatarOnLaterTurn(self,
                                  [this, startRevision] {
                                      if (revision_ == startRevision) {
                                          _loadSavedIndex();
                                      }
                                      // Set on every path, also when a tap made the read pointless
                                      // or the read failed, so a listener to `loaded` is not left
                                      // waiting.
                                      loaded_ = true;
                                      emit loaded();
                                  }),
           "头像读取失败");
}

void AvatarSelectionController::_loadSavedIndex() {
    std::optional<std::int64_t> stored;
    try {
        stored = cache_.loadAvatarIndex(key_.userId);
    } catch (...) {
        logFailure(LogName::app, "头像读取失败", std::current_exception());
        return;
    }
    if (stored && *stored != index_) {
        // The stored number is kept unwrapped; `avatarPicturePath` wraps it on use. A stored 25
        // shows picture 2, and the next tap gives 26, wrapped to 3.
        index_ = *stored;
        emit avatarIndexChanged();
    }
}

void AvatarSelectionController::next() {
    // Raised before anything else, so a load still pending leaves this choice alone. From the
    // default 22 the first tap goes to 0.
    ++revision_;
    index_ = _wrapAvatarIndex(index_ + 1);
    emit avatarIndexChanged();
    cache_.saveAvatarIndex(index_, key_.userId);
}

void AvatarSelectionController::advance() {
    try {
        next();
    } catch (...) {
        logFailure(LogName::app, "头像保存失败", std::current_exception());
    }
}

AvatarSelectionRegistry::AvatarSelectionRegistry(LocalCacheService& cache)
    : cache_(cache) {}

AvatarSelectionRegistry::~AvatarSelectionRegistry() = default;

AvatarSelectionController& AvatarSelectionRegistry::controllerFor(const AvatarSelectionKey& key) {
    auto found = controllers_.find(key);
    if (found == controllers_.end()) {
        found = controllers_.emplace(key, std::make_unique<AvatarSelectionController>(key, cache_)).first;
    }
    // The map owns controllers through pointers, so a returned reference stays valid when later
    // inserts rehash the map.
    return *found->second;
}

} // namespace varnelo
