#include <chrono>

#include <windows.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <gtest/gtest.h>

#include "relay/RelayServer.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/SelfTestDialog.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "tests/support/TestPaths.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Set in the copy of this test that runs on the system's own platform.
constexpr const char* NativeChild = "VANTREL_SYSTEM_MENU_CHILD";

QString MenuText(HMENU menu, int position) {
    wchar_t text[128] = {};
    const int length = GetMenuStringW(menu, static_cast<UINT>(position), text, 128, MF_BYPOSITION);
    return QString::fromWCharArray(text, length);
}

// The system menu belongs to the system's window, which the tests' offscreen platform does not make:
// the test runs again in a process of its own on the system's platform, and that copy does the work.
TEST(SystemMenuWindow, HoldsTheLinkLogAndTheMachinesChecks) {
    if (!qEnvironmentVariableIsSet(NativeChild)) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("windows"));
        environment.insert(QString::fromLatin1(NativeChild), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SystemMenuWindow.HoldsTheLinkLogAndTheMachinesChecks")});
        ASSERT_TRUE(child.waitForFinished(300000));
        const QByteArray output = child.readAll();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }

    TfrmVantrelDeliveryMain window;
    window.relayServer().setPortRange(relay::SystemPickedPort);
    QStringList errors;
    window.setErrorReporter([&](const QString& message) { errors << message; });
    window.setSampleDataFolder(test::SampleDataFolder());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();

    const auto handle = reinterpret_cast<HWND>(window.winId());
    HMENU menu = GetSystemMenu(handle, FALSE);
    ASSERT_TRUE(menu);
    const int count = GetMenuItemCount(menu);
    ASSERT_GE(count, 3);
    EXPECT_EQ(MenuText(menu, count - 2), QStringLiteral("연결 로그 (Ctrl+L)"));
    EXPECT_EQ(MenuText(menu, count - 1), QStringLiteral("자체 점검"));

    // Choosing an entry sends the window this command, as the menu does once the operator picks it.
    const auto choose = [&](int position) {
        ASSERT_TRUE(PostMessageW(handle, WM_SYSCOMMAND, GetMenuItemID(menu, position), 0));
    };
    choose(count - 2);
    ASSERT_TRUE(
        test::WaitFor([&] { return window.linkLogWindow() && window.linkLogWindow()->isVisible(); }, 60s));

    const auto selfTestShown = [&] {
        const auto* dialog = window.linkLogWindow()->findChild<SelfTestDialog*>();
        return dialog && dialog->isVisible();
    };
    EXPECT_FALSE(selfTestShown());
    choose(count - 1);
    EXPECT_TRUE(test::WaitFor(selfTestShown, 60s));
}

} // namespace
} // namespace vantrel
