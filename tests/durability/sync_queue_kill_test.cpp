// Crash test of the pending-operation queue: an acknowledged enqueue is never lost.
//
// A child process enqueues operations in a loop through SyncOperationStore and reports every
// acknowledged client sequence number on a pipe (and every batch it marks synced). The parent kills
// it with SIGKILL at a random moment drawn from a seeded generator, reopens the queue file and checks
// that it opens cleanly (integrity check, schema open), that every acknowledged operation is there
// with its patch, in sequence order, that confirmed synced operations stay gone, and that sequence
// numbers never go back. The next trial's child continues on the same file.
//
//   sync_queue_kill_test [--trials N] [--seed S] [--max-delay-ms M]
//
// CI runs it as a test with a small count; run it with --trials 1000 for the long check.

#include "core/async/clock.h"
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/sqlite/sqlite_database.h"
#include "data/services/sync/sync_operation_store.h"
#include "shared/china_time.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace varnelo;

namespace {

// Child and parent pass the same user and device, so the check reads back the queue the child
// filled and asks for the next number in the same sequence.
const std::optional<std::string> kUser = std::string("kill-test-user");
constexpr const char* kDevice = "apk_kill_test_device";

using SteadyClock = std::chrono::steady_clock;

// ---- Child: enqueue until killed.

void writeLine(const std::string& line) {
    // Raw write() with no stdio buffer: once it returns, the line is in the pipe and outlives a
    // SIGKILL of this process. A buffered line would die with the child, and the parent would miss
    // an acknowledgement.
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // write() may take only part of the text, so the loop goes on from `written`. A signal
        // before any byte was taken (EINTR) just repeats the call.
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Ends at once with status 3, without unwinding into the coroutine. The parent reports
            // it as a child that ended on its own.
            std::_Exit(3);
        }
        written += static_cast<std::size_t>(n);
    }
}

// Each number gets a leading space, so {3, 4} gives " 3 4" and the line reads "M 3 4". record()
// pairs M and S lines by this exact text.
std::string joinSeqs(const std::vector<std::int64_t>& seqs) {
    std::string out;
    for (const std::int64_t seq : seqs) {
        out += ' ';
        out += std::to_string(seq);
    }
    return out;
}

// Depends on the sequence number alone, so check() can rebuild the expected patch and compare it
// without the child sending it. The memo adds non-ASCII text and the pad 256 more bytes per row.
Json patchFor(std::int64_t seq) {
    return Json{
        {"n", seq}, {"memo", "第" + std::to_string(seq) + "条备注 ✓"}, {"pad", std::string(256, 'x')}};
}

// Makes every enqueue carry a larger document, with 40 funds coded 100000 to 100039. The check
// doesn't read it back.
Json snapshotFor(std::int64_t seq) {
    Json funds = Json::array();
    for (int i = 0; i < 40; ++i) {
        funds.push_back(Json{{"code", std::to_string(100000 + i)}, {"name", "基金" + std::to_string(i)}});
    }
    return Json{{"funds", std::move(funds)}, {"seq", seq}};
}

// Takes the store by value, so the coroutine frame holds its own store object across every
// suspension. The loop has no exit: it ends by the kill or by an exception.
QCoro::Task<> enqueueForever(SyncOperationStore store) {
    // Operations left pending by earlier trials are marked synced over time, so the table stays small.
    std::vector<std::int64_t> unsynced;
    auto loading = store.pendingOperations(kUser);
    const std::vector<SyncOperationRecord> left = co_await std::move(loading);
    for (const SyncOperationRecord& record : left) {
        unsynced.push_back(record.clientSeq);
    }
    // The ready line goes out after the first query has finished, so a delay counted from it falls
    // into the enqueue loop and not into opening the file.
    writeLine("R");
    for (;;) {
        auto allocating = store.nextClientSeq(kUser, kDevice);
        const std::int64_t seq = co_await std::move(allocating);
        SyncOperationRecord record;
        record.operationId = "kill-" + std::to_string(seq);
        record.userId = kUser;
        record.deviceId = kDevice;
        record.clientSeq = seq;
        record.entityType = "fund";
        record.entityId = "000001";
        record.opType = "patch";
        record.patch = patchFor(seq);
        record.createdAt = chinaWallIsoText(chinaNow(Clock::system()));
        auto enqueueing = store.enqueueOperation(std::move(record), snapshotFor(seq));
        co_await std::move(enqueueing);
        // Written only after the enqueue has completed; this order is what makes the line an
        // acknowledgement. A kill between the two leaves a stored operation that was never
        // reported, which the check accepts as an extra row.
        writeLine("A " + std::to_string(seq));
        unsynced.push_back(seq);
        // With 1 to 6 unsynced, 1 to 4 are marked and 5 and 6 stay, so the next batch comes after
        // four more enqueues. Keeping two means that pending rows remain for the check after a
        // batch. Leftovers from an earlier trial can make the first batch larger.
        if (unsynced.size() >= 6) {
            // All but the newest two, in one transaction.
            const std::vector<std::int64_t> batch(unsynced.begin(), unsynced.end() - 2);
            std::vector<std::string> ids;
            for (const std::int64_t synced : batch) {
                ids.push_back("kill-" + std::to_string(synced));
            }
            // Announced before the call, because a kill during markSynced leaves the outcome open.
            // Without this line the parent would take operations that were properly removed for
            // lost ones.
            writeLine("M" + joinSeqs(batch));
            auto marking = store.markSynced(std::move(ids), kUser);
            co_await std::move(marking);
            // Confirms the batch with the same text as its M line. From here on these numbers must
            // not come back as pending.
            writeLine("S" + joinSeqs(batch));
            unsynced.erase(unsynced.begin(), unsynced.end() - 2);
        }
    }
}

int runChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SyncOperationStore store(Clock::system());
    try {
        // The task never completes normally, so this call is left only by an exception, which
        // becomes status 2.
        runTask(enqueueForever(store));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "child failed: %s\n", error.what());
        return 2;
    }
    return 0;
}

// ---- Parent: kill, reopen, check.

struct Ledger {
    // Acknowledged and not confirmed synced: must be pending.
    std::set<std::int64_t> acked;
    // Confirmed synced: must never come back.
    std::set<std::int64_t> synced;
    // A markSynced batch the child announced but did not confirm: all or nothing.
    std::vector<std::vector<std::int64_t>> unconfirmed;
    // The highest sequence number known to be used, whether from a report, a pending row or the
    // check's own request. Numbers handed out later must be above it.
    std::int64_t highestSeen = 0;
};

// What one child left behind: its complete report lines in order, and how it ended. `exitStatus`
// is -1 when a signal ended it.
struct TrialOutcome {
    std::vector<std::string> lines;
    bool killed = false;
    int exitStatus = 0;
};

// Reads numbers until the text ends or something else comes: " 3 4 5" gives {3, 4, 5}, and an
// empty text gives no numbers.
std::vector<std::int64_t> parseSeqs(const std::string& rest) {
    std::vector<std::int64_t> seqs;
    std::istringstream in(rest);
    std::int64_t seq = 0;
    while (in >> seq) {
        seqs.push_back(seq);
    }
    return seqs;
}

// Runs one child and kills it `delay` after it started (`fromReady`: after its ready line).
TrialOutcome runTrial(const std::string& self, std::chrono::microseconds delay, bool fromReady) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    // The arguments are built before the fork, so the new process has nothing to allocate and only
    // redirects its output and calls execv. If execv fails it leaves with 127.
    const std::string childFlag = "--child";
    std::vector<char*> args = {const_cast<char*>(self.c_str()), const_cast<char*>(childFlag.c_str()),
                               nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(self.c_str(), args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the write end by now. While that was open, read()
    // would never report end of file and the draining loop after the kill would not finish.
    const int readEnd = fds[0];

    TrialOutcome outcome;
    std::string buffer;
    // Moves complete lines out of the buffer and leaves a tail without a newline there. Such a
    // tail never counts as a report, so a cut-off "A 12" cannot stand for "A 123".
    const auto takeLines = [&] {
        std::size_t end = 0;
        while ((end = buffer.find('\n')) != std::string::npos) {
            outcome.lines.push_back(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
    };
    // Returns false only when the pipe is at its end or the read fails. A timeout returns true, as
    // the child may simply have nothing to say yet.
    const auto readSome = [&](int timeoutMs) {
        pollfd pfd{readEnd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) {
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
        if (n <= 0) {
            return false; // end of file: the child is gone
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        takeLines();
        return true;
    };

    SteadyClock::time_point start = SteadyClock::now();
    bool open = true;
    if (fromReady) {
        const auto giveUp = start + std::chrono::seconds(30);
        // Waits at most 30 seconds for the ready line and also stops when the child is gone. The
        // delay then counts from the moment the wait ended, so the child's start-up time doesn't
        // use it up.
        while (open && std::find(outcome.lines.begin(), outcome.lines.end(), "R") == outcome.lines.end() &&
               SteadyClock::now() < giveUp) {
            open = readSome(50);
        }
        start = SteadyClock::now();
    }
    const auto killAt = start + delay;
    while (open) {
        // The cast drops fractions, so with less than 1 ms left this gives 0 and the loop ends.
        // The spin below covers the rest, since poll() cannot wait for less than a millisecond.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt - SteadyClock::now());
        if (left.count() <= 0) {
            break;
        }
        // Reading goes on during the delay so that the child doesn't block on a full pipe, which
        // would stop its enqueues before the kill.
        open = readSome(static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
    }
    while (SteadyClock::now() < killAt) {
        // Sub-millisecond remainder.
    }
    ::kill(pid, SIGKILL);
    // The child is not reaped before this wait, so its pid still belonged to it when the signal
    // was sent, even if it had already exited.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Bytes written before the kill stay in the pipe after the child's death. They are read to the
    // end here, or acknowledged operations would be missing from the ledger.
    while (readSome(1000)) {
    }
    ::close(readEnd);
    takeLines();
    // False when the child had ended before the signal reached it. runParent treats that as a
    // failure, since the child should run until it is killed.
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Folds the child's report into the ledger; false when the report itself is wrong.
bool record(Ledger& ledger, const TrialOutcome& outcome, std::string& problem) {
    // Each number of this trial is compared with the mark from before it. That mark includes the
    // number the last check took, so the first new one must already be higher.
    const std::int64_t highestBefore = ledger.highestSeen;
    std::map<std::string, std::vector<std::int64_t>> announced;
    for (const std::string& line : outcome.lines) {
        if (line == "R" || line.empty()) {
            continue;
        }
        const char kind = line[0];
        const std::vector<std::int64_t> seqs = parseSeqs(line.substr(1));
        if (kind == 'A') {
            for (const std::int64_t seq : seqs) {
                if (seq <= highestBefore) {
                    problem = "sequence number went back: " + std::to_string(seq) + " after " +
                              std::to_string(highestBefore);
                    return false;
                }
                ledger.acked.insert(seq);
                ledger.highestSeen = std::max(ledger.highestSeen, seq);
            }
        } else if (kind == 'M') {
            // Kept until the matching S line removes it. What is left after the last line is a
            // batch that the kill interrupted.
            announced[line.substr(1)] = seqs;
        } else if (kind == 'S') {
            announced.erase(line.substr(1));
            for (const std::int64_t seq : seqs) {
                ledger.acked.erase(seq);
                ledger.synced.insert(seq);
            }
        } else {
            problem = "unexpected report line: " + line;
            return false;
        }
    }
    for (auto& [text, seqs] : announced) {
        // The outcome is unknown, so these numbers leave `acked` and check() settles them from the
        // file.
        ledger.unconfirmed.push_back(seqs);
        for (const std::int64_t seq : seqs) {
            ledger.acked.erase(seq);
        }
    }
    return true;
}

// Reopens the queue and checks it against the ledger.
bool check(Ledger& ledger, const std::string& path, std::string& problem) {
    if (::access(path.c_str(), F_OK) != 0) {
        // An early kill can come before the file was created. That is fine only as long as nothing
        // has been acknowledged or confirmed.
        if (!ledger.acked.empty() || !ledger.synced.empty()) {
            problem = "the queue file is gone";
            return false;
        }
        return true;
    }
    {
        // This connection has its own scope, so it is gone before the store opens the same file.
        auto db = SqliteConnection::open(path, SqliteConnection::Mode::readWriteCreate);
        const auto rows = db->query("PRAGMA integrity_check");
        // SQLite answers a sound database with a single row "ok"; otherwise it returns rows that
        // describe the problems.
        if (rows.size() != 1 || sqliteText(rows[0][0]) != std::optional<std::string>("ok")) {
            problem = "integrity check failed";
            return false;
        }
    }
    SyncOperationStore store(Clock::system());
    std::vector<SyncOperationRecord> pending;
    std::int64_t next = 0;
    try {
        pending = runTask(store.pendingOperations(kUser));
        // This takes a real number from the sequence, so the next child must start above it.
        next = runTask(store.nextClientSeq(kUser, kDevice));
        runTask(store.close());
    } catch (const std::exception& error) {
        problem = std::string("reopening failed: ") + error.what();
        return false;
    }
    std::set<std::int64_t> present;
    std::int64_t previous = 0;
    for (const SyncOperationRecord& record : pending) {
        // Strictly rising from 0, so a duplicate fails as well as a wrong order: 5, 7, 7 stops at
        // the second 7.
        if (record.clientSeq <= previous) {
            problem = "pending operations out of order at " + std::to_string(record.clientSeq);
            return false;
        }
        previous = record.clientSeq;
        if (record.operationId != "kill-" + std::to_string(record.clientSeq) ||
            dumpJson(record.patch) != dumpJson(patchFor(record.clientSeq))) {
            problem = "operation " + record.operationId + " came back changed";
            return false;
        }
        present.insert(record.clientSeq);
        // Also covers operations stored just before the kill without an A line. Their numbers are
        // used too and must not be given out again.
        ledger.highestSeen = std::max(ledger.highestSeen, record.clientSeq);
    }
    for (const std::int64_t seq : ledger.acked) {
        if (!present.contains(seq)) {
            problem = "acknowledged operation " + std::to_string(seq) + " is lost";
            return false;
        }
    }
    for (const std::int64_t seq : ledger.synced) {
        if (present.contains(seq)) {
            problem = "operation " + std::to_string(seq) + " came back after it was marked synced";
            return false;
        }
    }
    for (const auto& batch : ledger.unconfirmed) {
        const auto found =
            std::count_if(batch.begin(), batch.end(), [&](auto seq) { return present.contains(seq); });
        // For a batch of four, 0 or 4 rows found is right, while 1 to 3 means the transaction was
        // split. With 0 the batch counts as synced from now on, with 4 as acknowledged and still
        // pending, so later trials hold it to that.
        if (found != 0 && found != static_cast<long>(batch.size())) {
            problem = "a markSynced batch was applied in part";
            return false;
        }
        for (const std::int64_t seq : batch) {
            (found == 0 ? ledger.synced : ledger.acked).insert(seq);
        }
    }
    ledger.unconfirmed.clear();
    // With 41 as the highest seen, 42 or more passes and 41 fails.
    if (next <= ledger.highestSeen) {
        problem = "the next sequence number " + std::to_string(next) + " is not above " +
                  std::to_string(ledger.highestSeen);
        return false;
    }
    // The number the check itself took.
    ledger.highestSeen = next;
    return true;
}

int runParent(int argc, char** argv) {
    int trials = 50;
    std::uint64_t seed = 20240519;
    int maxDelayMs = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--trials") {
            trials = std::atoi(argv[i + 1]);
        } else if (flag == "--seed") {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--max-delay-ms") {
            maxDelayMs = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", flag.c_str());
            return 2;
        }
    }

    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 2;
    }
    // The stores are given no path, so the temporary folder reaches them through this variable. It
    // is set before the first fork, and every child inherits it through execv.
    qputenv("LOCALAPPDATA", root.path().toUtf8());
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string path = root.path().toStdString() + "/Varnelo/data/" + kSyncQueueDatabaseFileName;

    // The same seed gives the same kill delays, with two draws per trial. What the child is doing
    // at that moment still depends on scheduling.
    std::mt19937_64 random(seed);
    Ledger ledger;
    std::size_t totalAcked = 0;
    std::size_t mostInOneTrial = 0;
    int startKills = 0;
    const auto began = SteadyClock::now();
    for (int trial = 1; trial <= trials; ++trial) {
        // One trial in eight kills the child while it starts and opens (or creates) the file.
        const bool duringStart = random() % 8 == 0;
        // In microseconds: 40,000 for a kill during start-up, 400,000 by default otherwise. The
        // draw below includes both 0 and the limit.
        const auto limit = std::chrono::microseconds((duringStart ? 40 : maxDelayMs) * 1000);
        const auto delay =
            std::chrono::microseconds(static_cast<std::int64_t>(random() % (limit.count() + 1)));
        startKills += duringStart ? 1 : 0;

        const TrialOutcome outcome = runTrial(self, delay, !duringStart);
        std::string problem;
        // Checked first, because a child that failed by itself says nothing about a kill, and its
        // status is the useful message.
        if (!outcome.killed) {
            problem = "the child ended on its own (status " + std::to_string(outcome.exitStatus) + ")";
        } else if (record(ledger, outcome, problem) && check(ledger, path, problem)) {
            // Counted only for trials that passed. The totals show whether the kills really hit a
            // busy queue.
            const auto acked = std::count_if(outcome.lines.begin(), outcome.lines.end(),
                                             [](const std::string& line) { return line.starts_with("A "); });
            totalAcked += static_cast<std::size_t>(acked);
            mostInOneTrial = std::max(mostInOneTrial, static_cast<std::size_t>(acked));
            continue;
        }
        // Reached only when a step above failed. The run stops here, as the ledger may be only
        // partly updated and later trials build on it.
        std::fprintf(stderr, "trial %d (seed %llu, kill after %lld us%s) FAILED: %s\n", trial,
                     static_cast<unsigned long long>(seed), static_cast<long long>(delay.count()),
                     duringStart ? " from start" : " from ready", problem.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
    std::printf("%d trials passed (seed %llu): %zu acknowledged enqueues, at most %zu in one trial, "
                "%d kills during start-up, %.1f s\n",
                trials, static_cast<unsigned long long>(seed), totalAcked, mostInOneTrial, startKills,
                seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // runTrial() starts this same program with --child. The flag must be caught before
    // runParent(), which rejects arguments it doesn't know.
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
        return runChild(argc, argv);
    }
    return runParent(argc, argv);
}
