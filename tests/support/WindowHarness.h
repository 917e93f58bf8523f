#pragma once

#include <chrono>
#include <memory>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel::test {

// Order numbers "T001", "T002", ... and menu titles "Menu 1", "Menu 2", ... in the file's order.
inline QString SampleOrderNo(int index) {
    return QStringLiteral("T%1").arg(index + 1, 3, 10, QLatin1Char('0'));
}

inline QString SampleMenuTitle(int index) {
    return QStringLiteral("Menu %1").arg(index + 1);
}

inline QByteArray SampleDataJson(int addresses, int menus) {
    QStringList menuItems;
    for (int i = 0; i < menus; ++i)
        menuItems << QStringLiteral(R"({"title":"%1","quantity":1,"amount":%2,"paymentType":0})")
                         .arg(SampleMenuTitle(i))
                         .arg(10000 + i);
    QStringList addressItems;
    for (int i = 0; i < addresses; ++i)
        addressItems << QStringLiteral(R"({"orderNo":"%1","latitude":"37.50%2","longitude":"127.03%2",)"
                                       R"("addressJibun":"역삼동 %2","addressRoad":"테헤란로 %2",)"
                                       R"("addressDetail":"%2층"})")
                            .arg(SampleOrderNo(i))
                            .arg(i + 1);
    return QStringLiteral(R"({"menus":[%1],"addresses":[%2]})")
        .arg(menuItems.join(u','), addressItems.join(u','))
        .toUtf8();
}

// The report page's text, written out literally so the column padding is checked character by character.
inline QString ExpectedReport(const QString& reconnectTime) {
    return QStringLiteral("Service 초기화     : 성공\r\n"
                          "Callback 함수 확인 : 성공\r\n"
                          "재접속 확인        : %1\r\n"
                          "주문생성 확인      : 성공\r\n"
                          "중복된 주문 처리   : 성공\r\n"
                          "누락된 주문정보    : 성공\r\n"
                          "연속된 주문처리    : 성공\r\n"
                          "라이더 상태변경    : 성공\r\n"
                          "Finalize Service   : 성공\r\n")
        .arg(reconnectTime);
}

// The result file's line, without its CR LF.
inline QString ExpectedResultLine(const QString& reconnectTime) {
    return QStringLiteral(R"({"Service 초기화":"성공","Callback 함수 확인":"성공","재접속 확인":"%1",)"
                          R"("주문생성 확인":"성공","중복된 주문 처리":"성공","누락된 주문정보":"성공",)"
                          R"("연속된 주문처리":"성공","Finalize Service":"성공"})")
        .arg(reconnectTime);
}

// The result file's bytes for its line with CR LF: in the ANSI code page where that holds every
// character, else UTF-8 with a byte-order mark, as on a system whose code page is UTF-8.
inline QByteArray ExpectedResultBytes(const QString& lineWithEnd) {
    const QByteArray ansi = platform::ToCodeSet(lineWithEnd, platform::AnsiCodeSet());
    return !platform::AnsiCodePageIsUtf8() && !ansi.contains('?')
               ? ansi
               : QByteArrayLiteral("\xEF\xBB\xBF") + lineWithEnd.toUtf8();
}

// The real window with its listener on a port of the system's choice, its error boxes collected, its
// save dialog answered by `saveTarget`, and its driver.
class WindowHarness {
public:
    // Not shown yet, and without sample data: the test names the folder, and may change the window
    // further, before it shows it.
    WindowHarness() {
        m_window->relayServer().setPortRange(relay::SystemPickedPort);
        m_window->setErrorReporter([this](const QString& message) { errors << message; });
        m_window->setSaveFileChooser([this](const QString& proposed) {
            proposals << proposed;
            return saveTarget;
        });
    }

    // Shown offscreen over the given sample data, once the data is loaded.
    explicit WindowHarness(const QByteArray& sampleJson)
        : WindowHarness() {
        QFile file(m_dataDir.filePath(QStringLiteral("sampleData.json")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArrayLiteral("\xEF\xBB\xBF") + sampleJson);
        file.close();
        m_window->setSampleDataFolder(m_dataDir.path());
        m_window->show();
        EXPECT_TRUE(
            driver.waitFor([this] { return m_window->OrderList() != nullptr; }, std::chrono::seconds(10)));
    }

    ~WindowHarness() { m_window->close(); }

    TfrmVantrelDeliveryMain& window() { return *m_window; }

    template <typename W> W* widget(const char* name) {
        W* found = m_window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Every click of these tests is one the operator can make.
    void click(const char* name) { EXPECT_TRUE(driver.click(QString::fromLatin1(name))) << name; }
    QStringList orders() { return *m_window->OrderList(); }

    QStringList errors;
    QStringList proposals;
    QString saveTarget;

private:
    // Made before the driver, and gone before what its seams fill.
    QTemporaryDir m_dataDir;
    std::unique_ptr<TfrmVantrelDeliveryMain> m_window = std::make_unique<TfrmVantrelDeliveryMain>();

public:
    WizardDriver driver{*m_window};
};

} // namespace vantrel::test
