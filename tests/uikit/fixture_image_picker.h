#pragma once

#include "core/platform/image_picker.h"

#include <utility>
#include <vector>

namespace varnelo::testing {

// The image picker of UI tests and of the grabber: each pick hands back the images it holds (none
// is a cancelled pick) as the desktop picker would after the user chose them.
class FixtureImagePicker final : public ImagePicker {
public:
    explicit FixtureImagePicker(std::vector<PickedImage> images = {})
        : images_(std::move(images)) {}

    void setImages(std::vector<PickedImage> images) { images_ = std::move(images); }
    int picks() const { return picks_; }

    QCoro::Task<std::vector<PickedImage>> pickImages() override {
        ++picks_;
        // A copy: QCoro's co_return moves from what it is given, and the next pick hands the same.
        std::vector<PickedImage> images = images_;
        co_return images;
    }

private:
    std::vector<PickedImage> images_;
    int picks_ = 0;
};

} // namespace varnelo::testing
