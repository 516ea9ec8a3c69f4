#pragma once

#include "app/widgets/ui_port.h"

#include <deque>
#include <memory>
#include <vector>

template <typename T>
class QPromise;

namespace varnelo::testing {

// A UI port for flow tests: answers requests (dialogs and pages alike) from a script, in order, or
// keeps them open until the test answers (`answerNext`), so a test can act while a flow waits (close
// its page, publish a state) and then let it go on. Every request and every progress dialog is
// recorded.
class ScriptedUiPort final : public UiPort {
public:
    ScriptedUiPort();
    ~ScriptedUiPort() override;

    // The next request must be of `kind` and gets `result` at once.
    void script(QString kind, UiResult result);

    QCoro::Task<UiResult> request(UiRequest request) override;
    QCoro::Task<UiResult> pushPage(UiRequest page) override;
    std::unique_ptr<UiProgress> showProgress(const QString& text) override;

    // Dialogs and pages, in the order they were asked for.
    const std::vector<UiRequest>& requests() const { return requests_; }
    // The pages among them.
    const std::vector<UiRequest>& pages() const { return pages_; }
    // Requests waiting for an answer, oldest first.
    std::size_t waitingCount() const { return waiting_.size(); }
    const UiRequest& waitingRequest(std::size_t index = 0) const;
    // Answers the oldest waiting request; the flow resumes on a later turn of the event loop.
    void answerNext(UiResult result);
    std::size_t unusedScriptCount() const { return script_.size(); }

    // A progress dialog as the user saw it: every text it showed, and whether it still stands.
    struct ProgressRecord {
        std::vector<QString> texts;
        bool open = true;
    };
    const std::vector<std::shared_ptr<ProgressRecord>>& progressDialogs() const { return progress_; }
    // Progress dialogs still open.
    std::size_t openProgressCount() const;

private:
    QCoro::Task<UiResult> _answer(UiRequest request);

    struct Answer {
        QString kind;
        UiResult result;
    };
    struct Waiting {
        UiRequest request;
        std::shared_ptr<QPromise<UiResult>> promise;
    };
    std::deque<Answer> script_;
    std::deque<Waiting> waiting_;
    std::vector<UiRequest> requests_;
    std::vector<UiRequest> pages_;
    std::vector<std::shared_ptr<ProgressRecord>> progress_;
};

} // namespace varnelo::testing
