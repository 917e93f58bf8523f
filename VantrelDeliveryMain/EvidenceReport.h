#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QFont>
#include <QString>

#include "VantrelDeliveryMain/CertifiedProgram.h"
#include "VantrelDeliveryMain/LinkEvent.h"

class QTextDocument;

namespace vantrel {

// What happened on one page of a run, for the evidence report.
struct EvidencePage {
    QString title;
    std::optional<QDateTime> started;
    std::optional<QDateTime> passed;
    struct Event {
        QDateTime time;
        QString text; // an order pushed, a verdict, a completion, a delivery state...
    };
    std::vector<Event> events;
    QString verdict{}; // the page's verdict line when the report was made
};

// Everything the evidence report tells about one certification run. Holds no secret: the link log's
// rows are masked already.
struct EvidenceRun {
    QString toolVersion;
    QString buildCommit;
    QString operatingSystem;
    QDateTime madeAt; // when the report was made
    std::uint16_t port = 0;
    std::optional<QDateTime> firstHandshake;
    std::vector<EvidencePage> pages;
    QString reconnectSeconds; // as the reconnection page showed it
    QString reconnectMethod;  // how it was measured
    QString resultFile;       // the result file saved in this run, if one was
    QString resultSha256;     // its digest, hexadecimal
    // The program behind each connection the link log saw, as the system named it; the report shows
    // those that signed in.
    std::vector<CertifiedProgram> programs;
    std::deque<LinkEvent> linkLog;
    qint64 droppedRows = 0;
};

// How the reconnection page measures its figure, in the report's words.
extern const QString ReconnectMeasurement;

// The run record's fields that describe this program and this machine: version, build, OS, now.
EvidenceRun ThisBuildRun();

// The files of one report: the PDF as chosen and, beside it under the same name, the HTML and the whole
// link log as JSON Lines.
struct EvidenceFiles {
    explicit EvidenceFiles(const QString& pdfPath);
    QString pdf;
    QString html;
    QString linkLog;
};

// The report as one document, from which both files are made. `linkLogName`, when given, is the file
// the report names as holding the whole log.
std::unique_ptr<QTextDocument> BuildEvidenceReport(const EvidenceRun& run, const QString& linkLogName = {});

// Makes the report and writes its three files together: they take their names only once all are
// complete, the PDF last. `cancelled` is asked between the log's rows and the PDF's pages; once it
// says so, the writing stops and returns false, and files of those names stay as they were.
// Throws Error.
bool WriteEvidenceReport(const EvidenceRun& run, const EvidenceFiles& files,
                         const std::function<bool()>& cancelled);

// The report's font: one with Hangul, installed here (NanumGothic, or the Korean system font on Windows).
QFont EvidenceReportFont();

} // namespace vantrel
