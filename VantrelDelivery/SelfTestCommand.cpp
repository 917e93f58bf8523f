/*
 * Runs the machine checks, prints one line per check on standard output, and, when a file is
 * named, saves the same results as indented JSON. The exit code is 1 when any check failed or an
 * Error stopped the save, otherwise 0; a save error also prints one line on standard error.
 */
#include "VantrelDelivery/SelfTestCommand.h"

#include <cstdio>

#include <QIODevice>
#include <QJsonDocument>

#include "platform/Console.h"
#include "platform/Error.h"
#include "VantrelDeliveryMain/SaveWhole.h"
#include "VantrelDeliveryMain/SelfTest.h"

namespace vantrel {

int RunSelfTestCommand(const QString& jsonFile) {
    const std::vector<CheckResult> results = RunSelfTest(DefaultSelfTestPlaces());
    for (const CheckResult& result : results)
        platform::WriteLine(stdout, SelfTestLine(result));
    // Flushed before the JSON is saved, so every check line is out ahead of any save error written
    // to standard error.
    std::fflush(stdout);
    int exitCode = AnyCheckFailed(results) ? 1 : 0;
    if (!jsonFile.isEmpty()) {
        const QByteArray json = QJsonDocument(SelfTestJson(results)).toJson(QJsonDocument::Indented);
        try {
            // The writer reports success only when every byte of the JSON went into the file.
            SaveWhole(jsonFile, [&](QIODevice& file) { return file.write(json) == json.size(); });
        } catch (const Error& error) {
            platform::WriteLine(stderr, QStringLiteral("--json %1: %2").arg(jsonFile, error.message()));
            exitCode = 1;
        }
    }
    return exitCode;
}

} // namespace vantrel
