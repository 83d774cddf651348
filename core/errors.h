#pragma once

#include <QString>
#include <stdexcept>

namespace quorbel {

// Base of every error the core raises on purpose. `message()` is the bare text
// (what logs and handshake failures carry); `what()` is the same text in UTF-8.
class Error : public std::runtime_error {
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString &message() const { return _message; }

protected:
    Error(const QString &message, const QString &text)
        : std::runtime_error(text.toStdString()), _message(message) {}

private:
    QString _message;
};

// Malformed input: frames, JSON, records, Base64.
class FormatException : public Error {
public:
    using Error::Error;
};

// A link that failed, or an operation on a closed one.
class IoException : public Error {
public:
    using Error::Error;
};

class TimeoutException : public Error {
public:
    using Error::Error;
};

class CryptoException : public Error {
public:
    using Error::Error;
};

// The text of any exception, for logs and for wrapping into another error.
inline QString errorText(const std::exception &e) {
    if (auto *own = dynamic_cast<const Error *>(&e))
        return own->message();
    return QString::fromUtf8(e.what());
}

} // namespace quorbel
