#pragma once

#include <QtGlobal>

namespace quorbel {

// "Now" for every rule that depends on elapsed time. Tests install a
// ManualClock so that no test has to sleep.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall clock, milliseconds since the Unix epoch.
    virtual qint64 now() const;
    // Monotonic milliseconds, for durations and time-outs.
    virtual qint64 monotonic() const;
};

class ManualClock : public Clock {
public:
    explicit ManualClock(qint64 now = 1'700'000'000'000, qint64 monotonic = 1'000'000)
        : _now(now), _monotonic(monotonic) {}
    qint64 now() const override { return _now; }
    qint64 monotonic() const override { return _monotonic; }
    void advance(qint64 ms) {
        _now += ms;
        _monotonic += ms;
    }
    void setNow(qint64 ms) { _now = ms; }

private:
    qint64 _now;
    qint64 _monotonic;
};

// The clock in use; the system clock unless a test installed another.
const Clock &clock();
// Installs `c` (nullptr restores the system clock). For tests.
void setClock(const Clock *c);

} // namespace quorbel
