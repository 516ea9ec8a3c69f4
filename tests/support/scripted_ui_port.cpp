/*
 * Answers UI requests either from a queue of scripted results or later, when the test decides.
 * Dialogs and pages both go through _answer(), which records the request and then takes the next
 * script entry or parks a promise in the waiting queue. answerNext() completes the oldest parked
 * promise. Progress dialogs are tracked apart, through records shared with the objects handed to
 * the flow.
 */
#include "support/scripted_ui_port.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <algorithm>
#include <gtest/gtest.h>

namespace varnelo::testing {

ScriptedUiPort::ScriptedUiPort() = default;

// Each suspended _answer() also holds its promise, so merely dropping the queue would leave those
// futures unfinished.
ScriptedUiPort::~ScriptedUiPort() {
    for (Waiting& waiting : waiting_) {
        waiting.promise->addResult(UiResult::dismissed());
        waiting.promise->finish();
    }
}

void ScriptedUiPort::script(QString kind, UiResult result) {
    script_.push_back({std::move(kind), std::move(result)});
}

namespace {

class ScriptedProgress final : public UiProgress {
public:
    explicit ScriptedProgress(std::shared_ptr<ScriptedUiPort::ProgressRecord> record)
        : record_(std::move(record)) {}
    ~ScriptedProgress() override { close(); }
    void setText(const QString& text) override {
        // Text set after close() is not recorded, as no user would have seen it.
        if (record_->open) {
            record_->texts.push_back(text);
        }
    }
    void close() override { record_->open = false; }

private:
    std::shared_ptr<ScriptedUiPort::ProgressRecord> record_;
};

} // namespace

QCoro::Task<UiResult> ScriptedUiPort::request(UiRequest request) {
    return _answer(std::move(request));
}

QCoro::Task<UiResult> ScriptedUiPort::pushPage(UiRequest page) {
    pages_.push_back(page);
    return _answer(std::move(page));
}

std::unique_ptr<UiProgress> ScriptedUiPort::showProgress(const QString& text) {
    // Shared ownership keeps the texts readable for the test after the flow has destroyed its
    // progress object.
    auto record = std::make_shared<ProgressRecord>();
    record->texts.push_back(text);
    progress_.push_back(record);
    return std::make_unique<ScriptedProgress>(std::move(record));
}

std::size_t ScriptedUiPort::openProgressCount() const {
    return static_cast<std::size_t>(
        std::count_if(progress_.begin(), progress_.end(), [](const auto& record) { return record->open; }));
}

QCoro::Task<UiResult> ScriptedUiPort::_answer(UiRequest request) {
    requests_.push_back(request);
    if (!script_.empty()) {
        // The entry is used up even when the kind does not match, so one wrong request fails the
        // test and the next request meets the following entry.
        Answer answer = std::move(script_.front());
        script_.pop_front();
        if (answer.kind != request.kind) {
            ADD_FAILURE() << "expected a request of kind " << answer.kind.toStdString() << ", got "
                          << request.kind.toStdString();
            co_return UiResult::dismissed();
        }
        co_return answer.result;
    }
    auto promise = std::make_shared<QPromise<UiResult>>();
    promise->start();
    QFuture<UiResult> future = promise->future();
    waiting_.push_back({std::move(request), promise});
    UiResult result = co_await future;
    co_return result;
}

const UiRequest& ScriptedUiPort::waitingRequest(std::size_t index) const {
    return waiting_.at(index).request;
}

void ScriptedUiPort::answerNext(UiResult result) {
    if (waiting_.empty()) {
        ADD_FAILURE() << "no request is waiting for an answer";
        return;
    }
    // Removed from the queue before the promise finishes, so that a resumed flow which asks again
    // finds its old request gone.
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    waiting.promise->addResult(std::move(result));
    waiting.promise->finish();
}

} // namespace varnelo::testing
