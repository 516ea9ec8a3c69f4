/*
 * Holds the process-wide recorder pointer without owning it; the release store pairs with the
 * acquire load, so a thread seeing the recorder sees it fully built.
 */
#include "core/log/step_probe.h"

#include <atomic>

namespace varnelo {
namespace {

std::atomic<StepRecorder*> _recorder{nullptr};

} // namespace

void setStepRecorder(StepRecorder* recorder) {
    _recorder.store(recorder, std::memory_order_release);
}

StepRecorder* stepRecorder() {
    return _recorder.load(std::memory_order_acquire);
}

} // namespace varnelo
