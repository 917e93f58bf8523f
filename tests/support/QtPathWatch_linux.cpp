#include "tests/support/QtPathWatch.h"

#include <atomic>

#include <dlfcn.h>

#include <QCoreApplication>
#include <QThread>

namespace {

std::atomic<int> g_offMainThread{0};

} // namespace

// Defined in the test program, this stands in front of the shared Qt Core's own definition for every
// call from the program, and hands each call on to Qt's.
QString QCoreApplication::applicationFilePath() {
    using QtDefinition = QString (*)();
    static const auto qt =
        reinterpret_cast<QtDefinition>(dlsym(RTLD_NEXT, "_ZN16QCoreApplication19applicationFilePathEv"));
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        ++g_offMainThread;
    return qt();
}

namespace vantrel::test {

std::optional<int> ApplicationPathCallsOffTheMainThread() {
    return g_offMainThread.load();
}

} // namespace vantrel::test
