#include "tests/support/TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

namespace vantrel::test {

namespace {
QTemporaryDir* isolatedHome = nullptr;
}

void IsolateUserSettings() {
    if (isolatedHome)
        return;
    isolatedHome = new QTemporaryDir(); // kept for the whole process
    const QByteArray path = isolatedHome->path().toLocal8Bit();
    qputenv("XDG_CONFIG_HOME", path + "/config");
    qputenv("HOME", path);
}

QString IsolatedConfigHome() {
    return isolatedHome ? isolatedHome->path() + QStringLiteral("/config") : QString();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

} // namespace vantrel::test
