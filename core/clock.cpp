/*
 * Supplies the process-wide clock: the system's wall time and a monotonic count from the first
 * monotonic() call, replaceable through setClock.
 */
#include "clock.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace quorbel {

qint64 Clock::now() const { return QDateTime::currentMSecsSinceEpoch(); }

qint64 Clock::monotonic() const {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

namespace {
const Clock systemClock;
const Clock *current = &systemClock;
} // namespace

const Clock &clock() { return *current; }
// A null pointer restores the system clock, so clock() always has a clock to dereference.
void setClock(const Clock *c) { current = c ? c : &systemClock; }

} // namespace quorbel
