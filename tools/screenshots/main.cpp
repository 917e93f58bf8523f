// Walks the wizard with the reference partner program as a partner would, and saves the README's
// pictures: four of the window (the start page, a page mid-test with its boxes ticked, the reconnection
// page with its figure and the report page), page 1 of the walk's evidence report, and the link log
// during a page that fails, from a second walk with a partner that accepts a duplicated order.
//
//   screenshots <sample data folder> <output folder> [<report folder>]
//
// The report's page is rendered by pdftoppm (poppler-utils). With a report folder, both walks' evidence
// reports (PDF, and HTML beside it) are kept there, to be read whole.
// Run it on a display (or under xvfb-run) to see the windows as an operator does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTableView>
#include <QTemporaryDir>

#include "peer/PartnerFaults.h"
#include "peer/PartnerProgram.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"

using namespace vantrel;

namespace {

constexpr std::chrono::seconds Deadline(30);
// The report's page at a size where its smallest text still reads on a web page.
constexpr int ReportPictureDpi = 100;
// Wide enough for the summary column to show a verdict whole; an operator widens the log likewise.
constexpr QSize LinkLogPictureSize(820, 560);

[[noreturn]] void Fail(const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    std::exit(1);
}

void Check(const char* what, bool done) {
    if (!done)
        Fail(QStringLiteral("timed out waiting for %1").arg(QLatin1StringView(what)));
}

void SavePicture(const QPixmap& picture, const QString& path) {
    if (!picture.save(path))
        Fail(QStringLiteral("cannot write %1").arg(path));
    std::printf("%s\n", qPrintable(path));
}

// Page 1 of the PDF at `pdfPath`, as a PNG picture at `pngPath`.
void RenderFirstPage(const QString& pdfPath, const QString& pngPath) {
    QFileInfo png(pngPath);
    QProcess pdftoppm;
    pdftoppm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pdftoppm.start(QStringLiteral("pdftoppm"),
                   {QStringLiteral("-png"), QStringLiteral("-r"), QString::number(ReportPictureDpi),
                    QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("1"),
                    QStringLiteral("-singlefile"), pdfPath, png.dir().filePath(png.completeBaseName())});
    if (!pdftoppm.waitForStarted())
        Fail(QStringLiteral("cannot run pdftoppm (apt-get install poppler-utils)"));
    if (!pdftoppm.waitForFinished(-1) || pdftoppm.exitStatus() != QProcess::NormalExit ||
        pdftoppm.exitCode() != 0 || !png.exists())
        Fail(QStringLiteral("pdftoppm could not render %1").arg(pdfPath));
    std::printf("%s\n", qPrintable(pngPath));
}

class Walk {
public:
    explicit Walk(const QString& sampleFolder, std::optional<peer::PartnerFault> fault = std::nullopt)
        : m_fault(fault) {
        m_window.setErrorReporter([](const QString& message) { Fail(QStringLiteral("error: ") + message); });
        m_window.setSampleDataFolder(sampleFolder);
        m_window.relayServer().setPortRange(relay::SystemPickedPort);
        m_window.show();
        Check("start-up", m_driver.waitFor([&] { return m_window.OrderList() != nullptr; }, Deadline));
    }

    // The wizard's pictures and the evidence report of a walk that passes every page.
    void picturesOfPassingWalk(const QString& output, const QString& reportFolder) {
        saveWindow(QDir(output).filePath(QStringLiteral("01-start.png")));

        walkTo(TPageIndex::piCheckReconnect);
        Check("the reconnection", m_driver.waitFor([&] { return m_driver.nextEnabled(); }, Deadline));
        saveWindow(QDir(output).filePath(QStringLiteral("03-reconnect.png")));
        Check("Next", m_driver.clickNext());

        Check("the new order",
              m_driver.clickPageStart() && m_driver.waitForBoxes(TPageIndex::piCheckNewOrder, Deadline));
        saveWindow(QDir(output).filePath(QStringLiteral("02-new-order.png")));
        Check("Next", m_driver.clickNext());

        walkTo(TPageIndex::piReport);
        saveWindow(QDir(output).filePath(QStringLiteral("04-report.png")));

        m_window.showLinkLog();
        const QString pdf = QDir(reportFolder).filePath(QStringLiteral("evidence-report.pdf"));
        saveEvidenceReport(pdf);
        RenderFirstPage(pdf, QDir(output).filePath(QStringLiteral("06-report-page1.png")));
    }

    // The duplicated-order page as it sees its duplicate accepted, and the link log beside it with the
    // partner's verdict selected.
    void pictureOfFailingPage(const QString& output, const QString& reportFolder) {
        constexpr TPageIndex page = TPageIndex::piCheckDuplicatedOrder;
        walkTo(page);
        m_window.showLinkLog();
        Check("the page's start", m_driver.clickPageStart());
        Check("the page's verdict",
              m_driver.waitFor([&] { return m_window.progress(page).mismatch.has_value(); }, Deadline));
        int verdictRow = -1;
        Check("the duplicate's verdict in the log", m_driver.waitFor(
                                                        [&] {
                                                            verdictRow = acceptedDuplicateRow();
                                                            return verdictRow >= 0;
                                                        },
                                                        Deadline));
        QCoreApplication::processEvents();
        SavePicture(m_window.grab(), QDir(output).filePath(QStringLiteral("07-failing-page.png")));
        LinkLogWindow* log = m_window.linkLogWindow();
        log->resize(LinkLogPictureSize);
        auto* table = log->findChild<QTableView*>(QStringLiteral("tvLog"));
        const auto* rows = qobject_cast<QAbstractProxyModel*>(table->model());
        table->setCurrentIndex(rows->mapFromSource(m_window.linkLog().index(verdictRow, 0)));
        table->setFocus(Qt::MouseFocusReason);
        QCoreApplication::processEvents(); // the layout follows the texts set last
        SavePicture(log->grab(), QDir(output).filePath(QStringLiteral("05-link-log.png")));

        saveEvidenceReport(QDir(reportFolder).filePath(QStringLiteral("evidence-report-failing.pdf")));
    }

private:
    WizardDriver::PartnerSteps partnerSteps() {
        return {
            .pageShown = [this](TPageIndex page) { return pageShown(page); },
            .ordersPushed = [this](TPageIndex page,
                                   const QStringList& orderNos) { return ordersPushed(page, orderNos); },
        };
    }

    bool pageShown(TPageIndex page) {
        switch (page) {
        case TPageIndex::piInitService: {
            peer::PartnerBehaviour behaviour;
            behaviour.authKey = m_driver.authKey();
            behaviour.port = m_driver.port();
            if (m_fault)
                peer::PlantFault(behaviour, *m_fault);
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

    void walkTo(TPageIndex page) {
        if (!m_driver.walk(partnerSteps(), Deadline, page))
            Fail(QStringLiteral("the walk stopped on page %1").arg(static_cast<int>(m_driver.currentPage())));
    }

    // The last verdict "true" from the partner for the order the page sent twice; -1 before it came.
    int acceptedDuplicateRow() {
        LinkLogModel& log = m_window.linkLog();
        log.flush();
        const QString orderNo = m_driver.pushedOrders().constLast();
        for (int row = log.rowCount() - 1; row >= 0; --row) {
            if (log.directionAt(row) != relay::LinkDirection::FromPartner)
                continue;
            const LinkEvent& event = log.at(row);
            if (event.orderNo == orderNo && event.json.contains(QStringLiteral("\"status\":true")))
                return row;
        }
        return -1;
    }

    // As the operator does: "상세 보고서 저장" in the link log, then the file's name. The PDF is
    // written last, and takes its name only once whole.
    void saveEvidenceReport(const QString& pdfPath) {
        QFile::remove(pdfPath);
        m_window.setEvidenceFileChooser([pdfPath](const QString&) { return pdfPath; });
        Check("the report's button", m_driver.click(QStringLiteral("btnSaveEvidence")));
        Check("the evidence report", m_driver.waitFor([&] { return QFileInfo::exists(pdfPath); }, Deadline));
    }

    void saveWindow(const QString& path) {
        QCoreApplication::processEvents(); // the layout follows the texts set last
        SavePicture(m_window.grab(), path);
    }

    std::optional<peer::PartnerFault> m_fault;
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
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: screenshots <sample data folder> <output folder> [<report folder>]\n");
        return 2;
    }
    const QString sampleFolder = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    QTemporaryDir scratch;
    const QString reportFolder = argc == 4 ? QString::fromLocal8Bit(argv[3]) : scratch.path();
    QDir().mkpath(output);
    QDir().mkpath(reportFolder);
    Walk(sampleFolder).picturesOfPassingWalk(output, reportFolder);
    Walk(sampleFolder, peer::PartnerFault::AcceptDuplicate).pictureOfFailingPage(output, reportFolder);
    return 0;
}
