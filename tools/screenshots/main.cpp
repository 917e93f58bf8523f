// Walks the wizard with the reference partner program as a partner would, and saves four pictures of
// the window: the start page, a page mid-test with its boxes ticked, the reconnection page with its
// figure and the report page.
//
//   screenshots <sample data folder> <output folder>
//
// Run it on a display (or under xvfb-run) to see the window as an operator does.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "peer/PartnerProgram.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

using namespace vantrel;

namespace {

constexpr int Deadline = 30000;

class Walk {
public:
    Walk(const QString& sampleFolder, QString outputFolder)
        : m_output(std::move(outputFolder)) {
        m_window.setErrorReporter([](const QString& message) {
            std::fprintf(stderr, "error: %s\n", qPrintable(message));
            std::exit(1);
        });
        m_window.setSampleDataFolder(sampleFolder);
        m_window.relayServer().setPortRange(relay::SystemPickedPort);
        m_window.show();
        waitFor("start-up", [&] { return m_window.OrderList() != nullptr; });
    }

    void run() {
        save("01-start.png");

        click("btnStart");
        peer::PartnerBehaviour behaviour;
        behaviour.authKey = m_window.findChild<QLineEdit*>(QStringLiteral("edAuthKey"))->text();
        behaviour.port = m_window.relayServer().port();
        m_partner = std::make_unique<peer::PartnerProgram>(behaviour);
        m_partner->start();
        waitTicked({"chkISConnected"});
        next();

        click("btnCTest");
        waitFor("the callbacks", [&] { return m_partner->events().disconnections >= 1; });
        for (const char* box : {"chkCOnNewDeliveryFunc", "chkCOnStatusChangedProc", "chkCOnDisconnectedProc"})
            click(box);
        next();

        waitFor("the reconnection", [&] { return m_partner->events().handshakes >= 2; });
        waitFor("the verdict", [&] { return button("btnNext")->isEnabled(); });
        save("03-reconnect.png");
        next();

        click("sBitBtn1");
        waitTicked({"chkNONewOrder", "chkNODoneOrder"});
        save("02-new-order.png");
        next();

        passOrderPage("sBitBtn2", {"chkCDOProcessOrder", "chkCDODoneOrder"});
        passOrderPage("sBitBtn3", {"chkIOProcessOrder", "chkIODoneOrder"});
        passOrderPage("btnCDTStartTest", {"chkCDTProcessOrder", "chkCDTDoneOrder"});

        const int before = m_partner->events().newOrders;
        click("sBitBtn4");
        waitFor("the order", [&] { return m_partner->events().newOrders > before; });
        m_partner->reportDeliveryStates(m_partner->events().lastOrderNo);
        waitTicked({"chkRiderAssigned", "chkPickupCompleted", "chkDeliveryCompleted"});
        next();

        m_partner->finalizeService();
        waitTicked({"chkFSDone"});
        next();
        save("04-report.png");
    }

private:
    QAbstractButton* button(const char* name) {
        auto* found = m_window.findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (!found) {
            std::fprintf(stderr, "no control %s\n", name);
            std::exit(1);
        }
        return found;
    }

    // A check box takes clicks on its indicator and caption only, not across its whole width.
    void click(const char* name) {
        QAbstractButton* target = button(name);
        const QPoint at =
            qobject_cast<QCheckBox*>(target) ? QPoint(6, target->height() / 2) : target->rect().center();
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
    }

    void waitFor(const char* what, const std::function<bool()>& condition) {
        if (!QTest::qWaitFor(condition, Deadline)) {
            std::fprintf(stderr, "timed out waiting for %s\n", what);
            std::exit(1);
        }
    }

    void waitTicked(std::initializer_list<const char*> boxes) {
        waitFor("the boxes", [&] {
            for (const char* box : boxes)
                if (!button(box)->isChecked())
                    return false;
            return true;
        });
    }

    void next() {
        waitFor("Next", [&] { return button("btnNext")->isEnabled(); });
        click("btnNext");
    }

    void passOrderPage(const char* start, std::initializer_list<const char*> boxes) {
        click(start);
        waitTicked(boxes);
        next();
    }

    void save(const QString& name) {
        QTest::qWait(100); // lets the last repaint land before the picture is taken
        const QString path = QDir(m_output).filePath(name);
        if (!m_window.grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
        std::printf("%s\n", qPrintable(path));
    }

    QString m_output;
    TfrmVantrelDeliveryMain m_window;
    std::unique_ptr<peer::PartnerProgram> m_partner;
};

} // namespace

int main(int argc, char** argv) {
    // The window publishes its port in the per-user settings; a walk for pictures leaves them alone.
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: screenshots <sample data folder> <output folder>\n");
        return 2;
    }
    QDir().mkpath(QString::fromLocal8Bit(argv[2]));
    Walk walk(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    walk.run();
    return 0;
}
