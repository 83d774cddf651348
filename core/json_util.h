#pragma once

// The edge between nlohmann::ordered_json and Qt types.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorbel {

using Json = nlohmann::ordered_json;

inline QString toQString(const std::string &s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline std::string toStd(const QString &s) { return s.toStdString(); }

// Standard Base64 with padding; decoding rejects anything else.
std::string base64Encode(QByteArrayView bytes);
QByteArray base64Decode(const QString &text);

// Typed access to an object member; these throw FormatException naming the key.
QString requireString(const Json &object, const char *key);
bool requireBool(const Json &object, const char *key);
qint64 requireInt(const Json &object, const char *key);
const Json &requireObject(const Json &object, const char *key);

// Absent or null gives nullopt; any other non-string is an error.
std::optional<QString> optionalString(const Json &object, const char *key);

// The member if it is a string, otherwise nullopt.
std::optional<QString> stringIf(const Json &object, const char *key);

// A value as it would appear in a message: strings bare, everything else as JSON text.
QString describeJson(const Json &value);

} // namespace quorbel
