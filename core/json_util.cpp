/*
 * Implements the typed JSON accessors. Each one finds its key through member, which gives null
 * both for a missing key and for a value that is not an object. Any wrong type becomes a
 * FormatException that names the key. Base64 decoding is strict, and describeJson renders any
 * value as text for error messages.
 */
#include "json_util.h"

#include "errors.h"

namespace quorbel {

namespace {
// A missing key and a non-object container both return null, so callers treat these two cases the
// same way.
const Json *member(const Json &object, const char *key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void typeError(const char *key, const char *type) {
    throw FormatException(QStringLiteral("Expected %1 for \"%2\"")
                              .arg(QLatin1String(type), QLatin1String(key)));
}
} // namespace

std::string base64Encode(QByteArrayView bytes) {
    return bytes.toByteArray().toBase64().toStdString();
}

QByteArray base64Decode(const QString &text) {
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 would turn a non-Latin-1 character into '?', which the decoder rejects anyway.
    if (!result || text.size() % 4 != 0)
        throw FormatException(QStringLiteral("Invalid Base64"));
    return *result;
}

QString requireString(const Json &object, const char *key) {
    const Json *v = member(object, key);
    if (!v || !v->is_string())
        typeError(key, "a string");
    return toQString(v->get_ref<const std::string &>());
}

bool requireBool(const Json &object, const char *key) {
    const Json *v = member(object, key);
    if (!v || !v->is_boolean())
        typeError(key, "a boolean");
    return v->get<bool>();
}

qint64 requireInt(const Json &object, const char *key) {
    const Json *v = member(object, key);
    if (!v || !v->is_number_integer())
        typeError(key, "an integer");
    // An unsigned value above the qint64 maximum is rejected rather than converted, because
    // converting it would make it negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            typeError(key, "an integer");
        return qint64(u);
    }
    return v->get<qint64>();
}

const Json &requireObject(const Json &object, const char *key) {
    const Json *v = member(object, key);
    if (!v || !v->is_object())
        typeError(key, "an object");
    return *v;
}

std::optional<QString> optionalString(const Json &object, const char *key) {
    const Json *v = member(object, key);
    // Unlike requireString, an explicit null here counts the same as an absent key.
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_string())
        typeError(key, "a string");
    return toQString(v->get_ref<const std::string &>());
}

std::optional<QString> stringIf(const Json &object, const char *key) {
    const Json *v = member(object, key);
    // This never throws; a member of the wrong type is treated as absent.
    if (!v || !v->is_string())
        return std::nullopt;
    return toQString(v->get_ref<const std::string &>());
}

QString describeJson(const Json &value) {
    if (value.is_string())
        return toQString(value.get_ref<const std::string &>());
    // Invalid UTF-8 inside strings is replaced instead of throwing, so any value can be shown in a
    // message.
    return toQString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace quorbel
