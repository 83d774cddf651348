#pragma once

// Shared helpers for the Qt Test executables.

#include "errors.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <exception>
#include <optional>
#include <stdexcept>

namespace quorbel::test {

class TaskTimeout : public std::runtime_error {
public:
    TaskTimeout() : std::runtime_error("task did not finish in time") {}
};

namespace detail {
template <typename T>
struct TaskState {
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    QEventLoop *loop = nullptr;
};

// Owns its state jointly with runTask, so a task that finishes after runTask
// gave up on it writes into live memory.
template <typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state) {
    try {
        state->result.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
    if (state->loop)
        state->loop->quit();
}
} // namespace detail

// Runs a task to completion on a local event loop, with a hard limit so that a
// hung co_await fails the test instead of hanging the run. Rethrows the task's
// exception.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 10'000) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::runInto(std::move(task), state);
    if (!state->finished) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->finished)
        throw TaskTimeout();
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(*state->result);
}

inline void runTask(QCoro::Task<> task, int timeoutMs = 10'000) {
    runTask([](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)), timeoutMs);
}

// The message of the exception a task ends with, or an empty string.
template <typename T>
QString failureOf(QCoro::Task<T> task, int timeoutMs = 10'000) {
    try {
        runTask(std::move(task), timeoutMs);
    } catch (const TaskTimeout &) {
        throw;
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return {};
}

} // namespace quorbel::test
