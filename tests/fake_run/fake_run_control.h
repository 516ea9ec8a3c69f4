#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

namespace varnelo {
class AppScope;
class Clock;
} // namespace varnelo

namespace varnelo::testing {

class SupabaseFake;

// How a test process drives a running fake-services run: commands on standard input, answers on
// standard output, one a line (tests/durability/fake_run_restart_test.cpp).
//   save-holding CODE PLATFORM SHARE COST   saves through the holding editor's model, as its Save
//                                           button does (the snack bar then says "持仓已保存")
//   holding CODE PLATFORM                   answers "holding CODE PLATFORM SHARE" from the published
//                                           state ("none" for no holding)
//   cloud-holding CODE PLATFORM             answers "cloud-holding CODE PLATFORM SHARE" from the
//                                           backend fake's document of the signed-in user
//   quit                                    ends the run in order
// Printed unasked: "ready" once the signed-in account's data are shown, "snack: TEXT" for every
// message the snack bar shows. The end of standard input ends the run too.
class FakeRunControl : public QObject {
public:
    FakeRunControl(AppScope& scope, Clock& clock, SupabaseFake& backend, QObject* parent = nullptr);
    ~FakeRunControl() override;

private:
    void _readInput();
    void _run(const QByteArray& line);
    void _saveHolding(const QList<QByteArray>& words);
    std::string _cloudShare(const std::string& code, const std::string& platform) const;
    std::string _localShare(const std::string& code, const std::string& platform) const;

    AppScope& scope_;
    Clock& clock_;
    SupabaseFake& backend_;
    QByteArray input_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer* readyCheck_ = nullptr;
};

// One line on standard output, flushed at once (a test reads it while the run goes on).
void printControlLine(const QByteArray& line);

} // namespace varnelo::testing
