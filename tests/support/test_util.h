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

// Runs a task to completion on a local event loop, with a hard limit so that a
// hung co_await fails the test instead of hanging the run. Rethrows the task's
// exception.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 10'000) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    auto runner = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto wrapper = runner(std::move(task));
    if (!finished) {
        QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
        loop.exec();
    }
    if (!finished)
        throw TaskTimeout();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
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
