#include "VantrelDeliveryMain/SaveWhole.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/Error.h"

namespace vantrel {

void SaveWhole(const QString& path, const std::function<bool(QIODevice& file)>& write,
               InPlaceFallback fallback) {
    QSaveFile file(path);
    file.setDirectWriteFallback(fallback == InPlaceFallback::WriteInPlace);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(
            QStringLiteral("Cannot create file \"%1\". %2")
                .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), file.errorString()));
    // The explicit flush matters: commit() flushes too but ignores a failure there, and would put a
    // truncated file in the target's place.
    if (!write(file) || !file.flush() || !file.commit())
        throw Error(QStringLiteral("Stream write error"));
}

} // namespace vantrel
