// Restarts of the app on kept data after a kill during a save.
//
// The fake-services run (the real app scope and window over the in-process backend and fund-data
// fakes) runs as a child on a data folder of its own (--data). Each trial starts it on that folder,
// saves a holding through the holding editor's model (--control), and kills it with SIGKILL at a
// seeded random moment 0-1,000 ms after the save was asked for. The next start on the same folder
// must find:
//   - every save the screen confirmed ("持仓已保存") before the kill, and no other value than the
//     one before the save or the one saved;
//   - the stores open (the run gets to its account's data);
//   - the sync queue drained to the backend fake: its document holds the local holding within one
//     refresh cycle of the start.
//
//   fake_run_restart_test --fake-run PATH [--trials N] [--seed S]
//
// CI runs 3 trials; run it by hand with --trials 20 (or more) for the longer check.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "161725";
constexpr const char* kPlatform = "tiantian";
constexpr const char* kSavedText = "snack: 持仓已保存";
// The auto-refresh interval of a new install: the queue is flushed at the start, long before.
constexpr auto kRefreshCycle = 30s;
// Only stops a hung child: a start on two busy cores takes seconds.
constexpr auto kStartLimit = 180s;

// One run of the fake-services program, driven over its standard input and output.
class RunningApp {
public:
    explicit RunningApp(QString program)
        : program_(std::move(program)) {
        // The child's own diagnostics stay visible in the test's output.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setReadChannel(QProcess::StandardOutput);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { _read(); });
    }
    ~RunningApp() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    bool start(const QString& dataFolder) {
        lines_.clear();
        partial_.clear();
        process_.start(program_, {QStringLiteral("--data"), dataFolder, QStringLiteral("--control")});
        return process_.waitForStarted(30000);
    }
    bool running() const { return process_.state() == QProcess::Running; }

    void send(const std::string& line) {
        process_.write(QByteArray::fromStdString(line + "\n"));
        process_.waitForBytesWritten(5000);
    }

    // Runs the event loop until `done` holds, the child ends, or `limit` of real time passes.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done()) {
            if (elapsed.elapsed() > limit.count() || !running()) {
                return done();
            }
            process_.waitForReadyRead(20);
            QCoreApplication::processEvents();
        }
        return true;
    }
    bool saw(const std::string& line, std::size_t from = 0) const {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i] == line) {
                return true;
            }
        }
        return false;
    }
    std::size_t lineCount() const { return lines_.size(); }

    // Asks `command CODE PLATFORM` and gives the share of the answer ("none" for no holding).
    std::optional<std::string> ask(const std::string& command) {
        const std::string question = command + " " + kCode + " " + kPlatform;
        const std::size_t from = lines_.size();
        send(question);
        std::optional<std::string> answer;
        waitUntil(
            [&] {
                for (std::size_t i = from; i < lines_.size(); ++i) {
                    if (lines_[i].rfind(question + " ", 0) == 0) {
                        answer = lines_[i].substr(question.size() + 1);
                        return true;
                    }
                }
                return false;
            },
            30s);
        return answer;
    }

    void kill() {
        process_.kill();
        process_.waitForFinished(30000);
    }
    // Ends the run in order; true when it exited with 0.
    bool quit() {
        send("quit");
        return process_.waitForFinished(120000) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }

private:
    void _read() {
        partial_ += process_.readAllStandardOutput().toStdString();
        std::size_t end = partial_.find('\n');
        while (end != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
            end = partial_.find('\n');
        }
    }

    QString program_;
    QProcess process_;
    std::vector<std::string> lines_;
    std::string partial_;
};

struct Counts {
    int trials = 0;
    int confirmed = 0;
    int confirmedKept = 0;
    int unconfirmedKept = 0;
    int unconfirmedOld = 0;
    int cloudMatched = 0;
};

// A start on the folder after a kill: the stores open, every confirmed save is there, the queue
// drains. `saved` is the share the last save asked for, `before` the share before it.
bool checkRestart(RunningApp& app, const QString& folder, const std::optional<std::string>& saved,
                  const std::string& before, bool confirmed, Counts& counts, std::string& share) {
    if (!app.start(folder) || !app.waitUntil([&] { return app.saw("ready"); }, kStartLimit)) {
        std::fprintf(stderr, "FAIL: the run did not get to its account's data after the restart\n");
        return false;
    }
    const std::optional<std::string> local = app.ask("holding");
    if (!local) {
        std::fprintf(stderr, "FAIL: no answer about the local holding\n");
        return false;
    }
    share = *local;
    if (saved) {
        if (confirmed && *local != *saved) {
            std::fprintf(stderr, "FAIL: a confirmed save of %s is lost (found %s)\n", saved->c_str(),
                         local->c_str());
            return false;
        }
        if (*local != *saved && *local != before) {
            std::fprintf(stderr, "FAIL: the holding is %s, neither %s before nor %s saved\n", local->c_str(),
                         before.c_str(), saved->c_str());
            return false;
        }
        counts.confirmedKept += confirmed ? 1 : 0;
        counts.unconfirmedKept += !confirmed && *local == *saved ? 1 : 0;
        counts.unconfirmedOld += !confirmed && *local != *saved ? 1 : 0;
    }
    std::optional<std::string> cloud;
    app.waitUntil(
        [&] {
            cloud = app.ask("cloud-holding");
            return cloud == local;
        },
        kRefreshCycle);
    if (cloud != local) {
        std::fprintf(stderr, "FAIL: the backend keeps %s while the app holds %s after one refresh cycle\n",
                     cloud.value_or("no answer").c_str(), local->c_str());
        return false;
    }
    ++counts.cloudMatched;
    return true;
}

int run(const QString& program, int trials, unsigned seed) {
    QTemporaryDir folder;
    if (!folder.isValid()) {
        return 2;
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killDelayMs(0, 1000);
    RunningApp app(program);
    Counts counts;
    std::optional<std::string> saved;
    std::string before;
    bool confirmed = false;
    for (int trial = 1; trial <= trials; ++trial) {
        std::string share;
        if (!checkRestart(app, folder.path(), saved, before, confirmed, counts, share)) {
            std::fprintf(stderr, "(trial %d, seed %u)\n", trial, seed);
            return 1;
        }
        // A share no earlier trial saved, so a value left from another save cannot pass for this one.
        before = share;
        saved = std::to_string(10000 + trial) + ".5";
        const std::size_t from = app.lineCount();
        app.send(std::string("save-holding ") + kCode + " " + kPlatform + " " + *saved + " 0.8");
        const auto delay = std::chrono::milliseconds(killDelayMs(random));
        QElapsedTimer elapsed;
        elapsed.start();
        app.waitUntil([&] { return elapsed.elapsed() >= delay.count(); }, delay + 1s);
        confirmed = app.saw(kSavedText, from);
        app.kill();
        ++counts.trials;
        counts.confirmed += confirmed ? 1 : 0;
        std::printf("trial %d: killed %lld ms after the save, %s\n", trial,
                    static_cast<long long>(delay.count()), confirmed ? "confirmed" : "not confirmed yet");
        std::fflush(stdout);
    }
    std::string share;
    if (!checkRestart(app, folder.path(), saved, before, confirmed, counts, share)) {
        std::fprintf(stderr, "(last restart, seed %u)\n", seed);
        return 1;
    }
    if (!app.quit()) {
        std::fprintf(stderr, "FAIL: the last run did not end in order\n");
        return 1;
    }
    std::printf("%d trials: %d saves confirmed before the kill, all %d kept; %d unconfirmed kept, %d "
                "unconfirmed rolled back; the backend matched the app after all %d starts\n",
                counts.trials, counts.confirmed, counts.confirmedKept, counts.unconfirmedKept,
                counts.unconfirmedOld, counts.cloudMatched);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QString program;
    int trials = 3;
    unsigned seed = 20240611;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--fake-run") == 0) {
            program = QString::fromLocal8Bit(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--trials") == 0) {
            trials = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    if (program.isEmpty() || trials < 1) {
        std::fprintf(stderr, "usage: fake_run_restart_test --fake-run PATH [--trials N] [--seed S]\n");
        return 2;
    }
    return run(program, trials, seed);
}
