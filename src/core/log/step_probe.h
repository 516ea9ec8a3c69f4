#pragma once

namespace varnelo {

// Names the stretches of work a benchmark attributes the event loop's gaps to (a publication, a
// merge, a save hand-off). The app installs no recorder: a step then costs one pointer read.
class StepRecorder {
public:
    virtual ~StepRecorder() = default;
    // Called on the thread that runs the step; steps nest. `name` is a string literal.
    virtual void stepStarted(const char* name) = 0;
    virtual void stepEnded(const char* name) = 0;
};

// The recorder every step reports to from now on (none: nullptr). Install it before the work starts
// and remove it after the work ended; the recorder filters the threads itself.
void setStepRecorder(StepRecorder* recorder);
StepRecorder* stepRecorder();

// One named step, from construction to destruction. Synchronous work only: never held across a
// co_await, or the steps of other work that runs meanwhile would nest inside it.
class ScopedStep {
public:
    explicit ScopedStep(const char* name)
        : name_(name)
        , recorder_(stepRecorder()) {
        if (recorder_ != nullptr) {
            recorder_->stepStarted(name_);
        }
    }
    ~ScopedStep() {
        if (recorder_ != nullptr) {
            recorder_->stepEnded(name_);
        }
    }
    ScopedStep(const ScopedStep&) = delete;
    ScopedStep& operator=(const ScopedStep&) = delete;

private:
    const char* name_;
    StepRecorder* recorder_;
};

} // namespace varnelo
