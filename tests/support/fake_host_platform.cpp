/*
 * Answers host calls from queues and failure settings that a test fills beforehand. The three
 * coroutine methods record their call first, then go through one shared gate that suspends them
 * while the host is held, and only afterwards look at the scripted outcome. Version and URL
 * queries are synchronous and bypass the gate.
 */
#include "support/fake_host_platform.h"

#include "core/errors/app_exception.h"

namespace varnelo::testing {

void FakeHostPlatform::hold() {
    // A repeated hold() must keep the current signal, or release() would complete a new one and
    // strand the calls waiting on the old.
    if (!held_) {
        held_ = true;
        releaseSignal_ = SharedResult<>();
    }
}

void FakeHostPlatform::release() {
    if (held_) {
        held_ = false;
        SharedResult<> signal = releaseSignal_;
        signal.setValue();
    }
}

QCoro::Task<> FakeHostPlatform::_pass() {
    if (!held_) {
        co_return;
    }
    // A local copy ties this call to the signal it began with, even if a later hold() replaces the
    // member.
    const SharedResult<> signal = releaseSignal_;
    const auto waiting = waiting_;
    ++*waiting;
    co_await signal.wait();
    --*waiting;
}

QCoro::Task<bool> FakeHostPlatform::registerHotkey(std::string text) {
    calls_.push_back(Call{"registerHotkey", text, false, {}});
    co_await _pass();
    // Checked after the gate, so a failure set while the call is held still applies; it also
    // leaves the queued answers unconsumed.
    if (hotkeyFailure_) {
        throw AppException(*hotkeyFailure_);
    }
    if (hotkeyAnswers_.empty()) {
        co_return true;
    }
    const bool result = hotkeyAnswers_.front();
    hotkeyAnswers_.pop_front();
    co_return result;
}

QCoro::Task<bool> FakeHostPlatform::setAutoStart(bool enabled) {
    calls_.push_back(Call{"setAutoStart", {}, enabled, {}});
    co_await _pass();
    if (autoStartFailure_) {
        throw AppException(*autoStartFailure_);
    }
    if (autoStartAnswers_.empty()) {
        co_return true;
    }
    const bool result = autoStartAnswers_.front();
    autoStartAnswers_.pop_front();
    co_return result;
}

QCoro::Task<> FakeHostPlatform::setTitleBarTheme(TitleBarTheme theme) {
    calls_.push_back(Call{"setTitleBarTheme", {}, false, theme});
    co_await _pass();
    if (titleBarFailure_) {
        throw AppException(*titleBarFailure_);
    }
}

HostVersionInfo FakeHostPlatform::versionInfo() const {
    if (versionFails_) {
        throw AppException("无法读取应用版本信息");
    }
    return version_;
}

bool FakeHostPlatform::openUrl(const QString& url) {
    openedUrls_.push_back(url);
    return openUrlResult_;
}

} // namespace varnelo::testing
