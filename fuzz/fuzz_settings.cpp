// Arbitrary bytes as a settings file: the record parser directly, then the
// whole load with the same bytes as both the user file and the machine
// defaults. A record that parses must survive its own round trip unchanged.

#include "errors.h"
#include "protocol.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace quorbel;

namespace {

QTemporaryDir *workDir = nullptr;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_settings: %s\n", what);
        std::abort();
    }
}

void checkRecord(const AppSettings &s) {
    const Json json = s.toJson();
    check(json.size() == 18, "toJson does not write all keys");
    check(AppSettings::fromJson(json).toJson() == json, "round trip changed the record");
    check(!s.bridgeHost.isEmpty() && s.bridgeHost == s.bridgeHost.trimmed(), "bad bridge host");
    check(!s.updateUrl.isEmpty() && s.updateUrl == s.updateUrl.trimmed(), "bad update URL");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Never deleted: the loads below need the application for their event loop.
    new QCoreApplication(*argc, *argv);
    workDir = new QTemporaryDir();
    if (!workDir->isValid())
        std::abort();
    std::atexit([] { delete workDir; });
    AppSettings::setMachineDefaultsFileForTesting(workDir->filePath("settings.json"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    try {
        checkRecord(AppSettings::fromJson(decodeJson(bytes)));
    } catch (const FormatException &) {
        // Not JSON, not an object, or a wrongly typed value: rejected, as it should be.
    }

    const QString file = workDir->filePath("settings.json");
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            std::abort();
    }
    checkRecord(QCoro::waitFor(AppSettings::load(file)));

    // Damaged files are set aside next to the original; keep the directory small.
    const QDir dir(workDir->path());
    for (const QString &name : dir.entryList({"settings.json.corrupt-*"}, QDir::Files))
        QFile::remove(dir.filePath(name));
    return 0;
}
