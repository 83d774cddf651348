#pragma once

// Small building blocks for cooperative, single-threaded async code on the Qt
// event loop: a wait list, a serial chain of steps and fire-and-forget tasks.

#include "errors.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QCoro/QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace quorbel {

// Coroutines park here until someone calls notifyAll(). No value is passed:
// waiters re-check whatever state they wait on after waking.
class WaitList {
public:
    struct Awaiter {
        WaitList *list;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { list->_waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

    Awaiter wait() { return Awaiter{this}; }
    bool hasWaiters() const { return !_waiters.empty(); }

    // Resumes every waiter now. Touches no member after the first resume, so a
    // waiter may destroy the list's owner.
    void notifyAll() { resumeAll(take()); }

    // Takes the waiters out, for owners that must wake several lists without
    // touching themselves again once the first waiter has run.
    std::vector<std::coroutine_handle<>> take() { return std::exchange(_waiters, {}); }

    static void resumeAll(std::vector<std::coroutine_handle<>> waiters) {
        for (auto h : waiters)
            h.resume();
    }

    // Resumes every waiter from the event loop, after the caller has returned.
    void notifyAllLater() {
        auto waiters = std::exchange(_waiters, {});
        for (auto h : waiters)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); },
                                      Qt::QueuedConnection);
    }

private:
    std::vector<std::coroutine_handle<>> _waiters;
};

// Runs queued coroutine steps one at a time, in the order they were queued.
// A failing step fails only its own caller; the steps behind it still run.
class SerialChain {
public:
    template <typename Step>
    auto run(Step step) -> decltype(step()) {
        auto prev = _tail;
        auto mine = std::make_shared<Link>();
        _tail = mine;
        return runAfter(std::move(prev), std::move(mine), std::move(step));
    }

    bool idle() const { return !_tail || _tail->done; }

private:
    struct Link {
        bool done = false;
        WaitList waiters;
        // The next step is woken from the event loop so that a long queue of
        // steps that finish at once cannot nest resumptions on the stack.
        void finish() {
            done = true;
            waiters.notifyAllLater();
        }
    };

    template <typename Step>
    static auto runAfter(std::shared_ptr<Link> prev, std::shared_ptr<Link> mine, Step step)
        -> decltype(step()) {
        struct Finisher {
            std::shared_ptr<Link> link;
            ~Finisher() { link->finish(); }
        } finisher{mine};
        if (prev && !prev->done)
            co_await prev->waiters.wait();
        co_return co_await step();
    }

    std::shared_ptr<Link> _tail;
};

using ErrorHandler = std::function<void(const QString &)>;

// Starts a task without waiting for it. Its failure goes to onError instead
// of being lost with the dropped task.
inline void spawn(QCoro::Task<> task, ErrorHandler onError = {}) {
    [](QCoro::Task<> t, ErrorHandler handler) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            if (handler)
                handler(errorText(e));
        }
    }(std::move(task), std::move(onError));
}

} // namespace quorbel
