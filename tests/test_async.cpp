// The serial chain and fire-and-forget helpers that ordered sends and writes rest on.

#include "async.h"
#include "test_util.h"

#include <QCoro/QCoroTimer>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {
// Suspends the caller for ms milliseconds through the event loop, so other steps can run
// meanwhile.
QCoro::Task<> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}
} // namespace

class TestAsync : public QObject {
    Q_OBJECT

private slots:
    void chainRunsStepsOneAtATimeInOrder() {
        SerialChain chain;
        QStringList log;
        int running = 0, maxRunning = 0;
        std::vector<QCoro::Task<>> steps;
        for (int i = 0; i < 5; ++i)
            steps.push_back(chain.run([&, i]() -> QCoro::Task<> {
                // Counts steps running at once; through the chain the peak stays 1.
                maxRunning = std::max(maxRunning, ++running);
                log << QStringLiteral("start %1").arg(i);
                co_await pause(5 - i); // later steps would finish first if they overlapped
                log << QStringLiteral("end %1").arg(i);
                --running;
            }));
        for (auto &s : steps)
            runTask(std::move(s));
        QCOMPARE(maxRunning, 1);
        QCOMPARE(log.first(), QStringLiteral("start 0"));
        // Starts and ends alternate, so every odd entry is the end of step i.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(log[2 * i + 1], QStringLiteral("end %1").arg(i));
        QVERIFY(chain.idle());
    }

    void failingStepFailsOnlyItsCaller() {
        SerialChain chain;
        bool thirdRan = false;
        auto first = chain.run([]() -> QCoro::Task<> { co_await pause(1); });
        auto second = chain.run([]() -> QCoro::Task<> {
            co_await pause(1);
            throw IoException(QStringLiteral("disk full"));
        });
        auto third = chain.run([&]() -> QCoro::Task<int> {
            thirdRan = true;
            co_return 7;
        });
        runTask(std::move(first));
        QCOMPARE(failureOf(std::move(second)), QStringLiteral("disk full"));
        // The failure in second does not stop the chain: third still runs and returns its value.
        QCOMPARE(runTask(std::move(third)), 7);
        QVERIFY(thirdRan);
    }

    // Thousands of queued steps that all fail at once must not nest their
    // resumptions on the stack.
    void longQueueOfFailingSteps() {
        SerialChain chain;
        // The gate keeps the chain busy until every failing step is queued behind it.
        auto gate = chain.run([]() -> QCoro::Task<> { co_await pause(1); });
        std::vector<QCoro::Task<>> steps;
        for (int i = 0; i < 20000; ++i)
            steps.push_back(chain.run(
                []() -> QCoro::Task<> { throw IoException(QStringLiteral("closed")); co_return; }));
        runTask(std::move(gate));
        // Each step gets a 30-second limit instead of the 10-second default; each matching failure
        // adds 1.
        int failures = 0;
        for (auto &s : steps)
            failures += failureOf(std::move(s), 30000) == QStringLiteral("closed");
        QCOMPARE(failures, 20000);
    }

    void spawnReportsFailure() {
        QString reported;
        spawn([]() -> QCoro::Task<> {
            co_await pause(1);
            throw FormatException(QStringLiteral("bad input"));
        }(), [&](const QString &e) { reported = e; });
        // QTRY_COMPARE keeps the event loop running until the value matches or it times out, since
        // spawn returns before the task fails.
        QTRY_COMPARE(reported, QStringLiteral("bad input"));
    }
};

QTEST_GUILESS_MAIN(TestAsync)
#include "test_async.moc"
