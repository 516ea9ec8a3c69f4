#pragma once

#include "core/async/shared_result.h"
#include "core/platform/host_platform.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace varnelo::testing {

// A scripted host: records every call, answers with scripted results (true by default) or throws
// a scripted failure of the host itself, and can hold calls until the test releases them.
class FakeHostPlatform final : public HostPlatform {
public:
    struct Call {
        std::string method; // "registerHotkey", "setAutoStart", "setTitleBarTheme"
        std::string text;
        bool enabled = false;
        TitleBarTheme theme;
    };

    // The next answers of a method, used in order; then `true`.
    void answerHotkey(bool result) { hotkeyAnswers_.push_back(result); }
    void answerAutoStart(bool result) { autoStartAnswers_.push_back(result); }
    // Every later call of the method throws AppException(message).
    void failHotkey(std::string message) { hotkeyFailure_ = std::move(message); }
    void failAutoStart(std::string message) { autoStartFailure_ = std::move(message); }
    void failTitleBar(std::string message) { titleBarFailure_ = std::move(message); }
    // Calls made while held wait until release().
    void hold();
    void release();
    int waiting() const { return *waiting_; }

    void setVersion(HostVersionInfo info) { version_ = std::move(info); }
    void failVersion() { versionFails_ = true; }
    void setOpenUrlResult(bool result) { openUrlResult_ = result; }

    const std::vector<Call>& calls() const { return calls_; }
    const std::vector<QString>& openedUrls() const { return openedUrls_; }
    void pressHotkey() const { fireHotkey(); }

    QCoro::Task<bool> registerHotkey(std::string text) override;
    QCoro::Task<bool> setAutoStart(bool enabled) override;
    QCoro::Task<> setTitleBarTheme(TitleBarTheme theme) override;
    HostVersionInfo versionInfo() const override;
    bool openUrl(const QString& url) override;

private:
    QCoro::Task<> _pass();

    std::deque<bool> hotkeyAnswers_;
    std::deque<bool> autoStartAnswers_;
    std::optional<std::string> hotkeyFailure_;
    std::optional<std::string> autoStartFailure_;
    std::optional<std::string> titleBarFailure_;
    bool held_ = false;
    SharedResult<> releaseSignal_;
    std::shared_ptr<int> waiting_ = std::make_shared<int>(0);
    HostVersionInfo version_{"1.2.0", "15"};
    bool versionFails_ = false;
    bool openUrlResult_ = true;
    std::vector<Call> calls_;
    std::vector<QString> openedUrls_;
};

} // namespace varnelo::testing
