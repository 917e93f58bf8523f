#include "platform/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "platform/SystemServices.h"

namespace vantrel::platform {

std::unique_ptr<QCoreApplication> MakeCommandLineApplication(int& argc, char** argv, bool readsClipboard) {
    if (readsClipboard && HasDisplay())
        return std::make_unique<QGuiApplication>(argc, argv);
    return std::make_unique<QCoreApplication>(argc, argv);
}

ClipboardRead ReadClipboard() {
    // The offscreen and minimal platforms keep a clipboard of the program's own, which is always empty.
    const QString platform = QGuiApplication::platformName();
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || platform == u"offscreen" ||
        platform == u"minimal")
        return {ClipboardRead::Status::noDisplay, {}, {}};
    return {ClipboardRead::Status::read, QGuiApplication::clipboard()->text(), {}};
}

} // namespace vantrel::platform
