/*
 * Lets a driving process steer the running app over standard input and standard output. A socket
 * notifier appends bytes to a buffer, complete lines are split into words and dispatched, and
 * queries are answered at once from the controller's state or the backend's document. A save only
 * starts here: its outcome arrives later as a "snack:" line, so a driver should wait for that
 * before querying. The scope, clock and backend are held by reference and must outlive the object.
 */
#include "fake_run/fake_run_control.h"

#include "app/app/app_scope.h"
#include "app/models/varnelo_state_model.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/detach.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "fakes/supabase_fake.h"
#include "features/holding/holding_edit_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace varnelo::testing {

namespace {

QByteArray _shareText(const Json& holding) {
    const Json& share = jsonField(holding, "share");
    // Only a JSON number counts: 12.5 is answered as "12.5", while a share stored as a string
    // gives "none".
    return share.is_number() ? QByteArray::fromStdString(dumpJson(share)) : QByteArrayLiteral("none");
}

// Saves as the editor's Save button does, then lets the model go.
QCoro::Task<> _saveThenDrop(QPointer<HoldingEditModel> model) {
    auto saving = model->saveFlow();
    co_await std::move(saving);
    // The model is a child of the control and can be destroyed with it during the wait, hence the
    // guarded pointer. Deletion is deferred because this may resume from inside the model's own
    // call.
    if (model) {
        model->deleteLater();
    }
}

} // namespace

void printControlLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

FakeRunControl::FakeRunControl(AppScope& scope, Clock& clock, SupabaseFake& backend, QObject* parent)
    : QObject(parent)
    , scope_(scope)
    , clock_(clock)
    , backend_(backend)
    , notifier_(std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read)) {
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { _readInput(); });
    connect(scope_.snackBars(), &SnackBarService::shown, this,
            [](const QString& text) { printControlLine("snack: " + text.toUtf8()); });
    // Polled: "shown" needs the loaded state, the session and the account's funds together.
    readyCheck_ = new QTimer(this);
    readyCheck_->setInterval(20);
    connect(readyCheck_, &QTimer::timeout, this, [this] {
        VarneloStateModel& state = *scope_.state();
        const auto published = scope_.controller().state();
        // An account without funds, or a signed-out run, never prints "ready". Stopping the timer
        // keeps the line to one per run.
        if (!state.loading() && state.signedIn() && published && !published->fundsByCode->empty()) {
            readyCheck_->stop();
            printControlLine("ready");
        }
    });
    readyCheck_->start();
}

FakeRunControl::~FakeRunControl() = default;

void FakeRunControl::_readInput() {
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero is end of input, negative a failed read. At its end the descriptor stays readable, so
    // the notifier would keep firing until the loop exits.
    if (count <= 0) {
        // The driving test went away.
        notifier_->setEnabled(false);
        QCoreApplication::quit();
        return;
    }
    input_.append(buffer, count);
    // A read may end mid-command or carry several: "hold" runs nothing, then "ing 161725
    // tiantian\nquit\n" completes one command and brings a second. An unfinished tail stays
    // buffered for the next read.
    qsizetype end = input_.indexOf('\n');
    while (end >= 0) {
        const QByteArray line = input_.left(end).trimmed();
        input_.remove(0, end + 1);
        if (!line.isEmpty()) {
            _run(line);
        }
        end = input_.indexOf('\n');
    }
}

void FakeRunControl::_run(const QByteArray& line) {
    // Empty parts are kept, so a doubled space raises the word count and the line is answered as
    // unknown.
    const QList<QByteArray> words = line.split(' ');
    const QByteArray& command = words.front();
    if (command == "quit") {
        QCoreApplication::quit();
    } else if (command == "save-holding" && words.size() == 5) {
        _saveHolding(words);
    } else if ((command == "holding" || command == "cloud-holding") && words.size() == 3) {
        const std::string code = words[1].toStdString();
        const std::string platform = words[2].toStdString();
        const std::string share =
            command == "holding" ? _localShare(code, platform) : _cloudShare(code, platform);
        printControlLine(command + ' ' + words[1] + ' ' + words[2] + ' ' + QByteArray::fromStdString(share));
    } else {
        printControlLine("unknown: " + line);
    }
}

void FakeRunControl::_saveHolding(const QList<QByteArray>& words) {
    // Each save gets its own model, so overlapping saves don't share edits.
    auto* model = new HoldingEditModel(scope_.controller(), clock_, *scope_.snackBars(), *scope_.uiPort(),
                                       HoldingEditArguments{.code = words[1].toStdString(),
                                                            .platform = words[2].toStdString(),
                                                            .asDialog = true},
                                       this);
    model->setShareMode(true);
    model->editShare(QString::fromUtf8(words[3]));
    model->editCost(QString::fromUtf8(words[4]));
    detach(_saveThenDrop(model), "持仓保存失败");
}

std::string FakeRunControl::_localShare(const std::string& code, const std::string& platform) const {
    // No published state and no such holding both answer "none".
    const auto state = scope_.controller().state();
    const HoldingEntry* holding = state ? state->holdings->find(holdingKeyFor(code, platform)) : nullptr;
    return holding ? _shareText(holding->raw()).toStdString() : "none";
}

std::string FakeRunControl::_cloudShare(const std::string& code, const std::string& platform) const {
    const std::string userId = scope_.state()->userId().toStdString();
    // Uses the same key as the local lookup, so comparing both answers shows whether a save has
    // reached the backend.
    const Json holdings = platformHoldingsFromPayload(backend_.document(userId));
    return _shareText(jsonField(holdings, holdingKeyFor(code, platform))).toStdString();
}

} // namespace varnelo::testing
