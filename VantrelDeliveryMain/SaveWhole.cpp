#include "VantrelDeliveryMain/SaveWhole.h"

#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/Error.h"

namespace vantrel {

namespace {

std::unique_ptr<QSaveFile> OpenBeside(const QString& path, InPlaceFallback fallback) {
    auto file = std::make_unique<QSaveFile>(path);
    file->setDirectWriteFallback(fallback == InPlaceFallback::WriteInPlace);
    if (!file->open(QIODevice::WriteOnly))
        throw Error(
            QStringLiteral("Cannot create file \"%1\". %2")
                .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), file->errorString()));
    return file;
}

// The explicit flush matters: commit() flushes too but ignores a failure there, and would put a
// truncated file in the target's place.
bool Filled(QSaveFile& file, const std::function<bool(QIODevice& file)>& write) {
    return write(file) && file.flush();
}

[[noreturn]] void WriteFailed() {
    throw Error(QStringLiteral("Stream write error"));
}

} // namespace

void SaveWhole(const QString& path, const std::function<bool(QIODevice& file)>& write,
               InPlaceFallback fallback) {
    const std::unique_ptr<QSaveFile> file = OpenBeside(path, fallback);
    if (!Filled(*file, write) || !file->commit())
        WriteFailed();
}

void SaveTogether(const std::vector<WholeFile>& files) {
    // Files not committed are removed when they go, so leaving early leaves no trace of the save.
    std::vector<std::unique_ptr<QSaveFile>> opened;
    for (const auto& [path, write] : files) {
        opened.push_back(OpenBeside(path, InPlaceFallback::Refuse));
        if (!Filled(*opened.back(), write))
            WriteFailed();
    }
    for (const std::unique_ptr<QSaveFile>& file : opened) {
        if (!file->commit())
            WriteFailed();
    }
}

} // namespace vantrel
