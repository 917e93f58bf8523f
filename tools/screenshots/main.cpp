// Walks the wizard with the reference partner program as a partner would, and saves four pictures of
// the window: the start page, a page mid-test with its boxes ticked, the reconnection page with its
// figure and the report page.
//
//   screenshots <sample data folder> <output folder>
//
// Run it on a display (or under xvfb-run) to see the window as an operator does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "peer/PartnerProgram.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"

using namespace vantrel;

namespace {

constexpr std::chrono::seconds Deadline(30);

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
        check("start-up", m_driver.waitFor([&] { return m_window.OrderList() != nullptr; }, Deadline));
    }

    void run() {
        save("01-start.png");

        const WizardDriver::PartnerSteps partner{
            .pageShown = [this](TPageIndex page) { return pageShown(page); },
            .ordersPushed = [this](TPageIndex page,
                                   const QStringList& orderNos) { return ordersPushed(page, orderNos); },
        };
        walkTo(partner, TPageIndex::piCheckReconnect);
        check("the reconnection", m_driver.waitFor([&] { return m_driver.nextEnabled(); }, Deadline));
        save("03-reconnect.png");
        check("Next", m_driver.clickNext());

        check("the new order",
              m_driver.clickPageStart() && m_driver.waitForBoxes(TPageIndex::piCheckNewOrder, Deadline));
        save("02-new-order.png");
        check("Next", m_driver.clickNext());

        walkTo(partner, TPageIndex::piReport);
        save("04-report.png");
    }

private:
    bool pageShown(TPageIndex page) {
        switch (page) {
        case TPageIndex::piInitService: {
            peer::PartnerBehaviour behaviour;
            behaviour.authKey = m_driver.authKey();
            behaviour.port = m_driver.port();
            m_partner = std::make_unique<peer::PartnerProgram>(behaviour);
            m_partner->start();
            return true;
        }
        case TPageIndex::piUpdateDeliveryStatus:
            m_newOrdersBefore = m_partner->events().newOrders;
            return true;
        case TPageIndex::piFinalizeService:
            m_partner->finalizeService();
            return true;
        default:
            return true;
        }
    }

    bool ordersPushed(TPageIndex page, const QStringList& orderNos) {
        switch (page) {
        case TPageIndex::piCheckCallback:
            // The operator ticks the boxes once the partner has shown all three callbacks.
            return m_driver.waitFor([&] { return m_partner->events().disconnections >= 1; }, Deadline) &&
                   m_driver.tickOperatorBoxes();
        case TPageIndex::piUpdateDeliveryStatus:
            // The states are for an order the partner holds: it reports them once the order reached it.
            if (!m_driver.waitFor([&] { return m_partner->events().newOrders > m_newOrdersBefore; },
                                  Deadline))
                return false;
            m_partner->reportDeliveryStates(orderNos.constLast());
            return true;
        default:
            return true;
        }
    }

    void walkTo(const WizardDriver::PartnerSteps& partner, TPageIndex page) {
        if (!m_driver.walk(partner, Deadline, page)) {
            std::fprintf(stderr, "the walk stopped on page %d\n", static_cast<int>(m_driver.currentPage()));
            std::exit(1);
        }
    }

    static void check(const char* what, bool done) {
        if (!done) {
            std::fprintf(stderr, "timed out waiting for %s\n", what);
            std::exit(1);
        }
    }

    void save(const QString& name) {
        QCoreApplication::processEvents(); // the layout follows the texts set last
        const QString path = QDir(m_output).filePath(name);
        if (!m_window.grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
        std::printf("%s\n", qPrintable(path));
    }

    QString m_output;
    TfrmVantrelDeliveryMain m_window;
    WizardDriver m_driver{m_window};
    std::unique_ptr<peer::PartnerProgram> m_partner;
    int m_newOrdersBefore = 0;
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
