#include "VantrelDelivery/SelfTestCommand.h"

#include <cstdio>

#include <QIODevice>
#include <QJsonDocument>

#include "platform/Error.h"
#include "VantrelDeliveryMain/SaveWhole.h"
#include "VantrelDeliveryMain/SelfTest.h"

namespace vantrel {

int RunSelfTestCommand(const QString& jsonFile) {
    const std::vector<CheckResult> results = RunSelfTest(DefaultSelfTestPlaces());
    for (const CheckResult& result : results)
        std::printf("%s\n", SelfTestLine(result).toUtf8().constData());
    std::fflush(stdout);
    int exitCode = AnyCheckFailed(results) ? 1 : 0;
    if (!jsonFile.isEmpty()) {
        const QByteArray json = QJsonDocument(SelfTestJson(results)).toJson(QJsonDocument::Indented);
        try {
            SaveWhole(jsonFile, [&](QIODevice& file) { return file.write(json) == json.size(); });
        } catch (const Error& error) {
            std::fprintf(stderr, "--json %s: %s\n", jsonFile.toUtf8().constData(), error.what());
            exitCode = 1;
        }
    }
    return exitCode;
}

} // namespace vantrel
