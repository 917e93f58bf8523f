/*
 * Turns a finished run into evidence files: an HTML document built from the run's facts, printed
 * to an A4 PDF, plus a copy in HTML and the full link log as JSON Lines. BuildEvidenceReport puts
 * the answer first, then the tool, machine, certified program, connection, per-page results, the
 * reconnection figure and the newest link-log rows, with long partner texts cut short.
 * WriteEvidenceReport builds the document once and hands the three writers to SaveTogether. Each
 * writer and the PDF layout look at `cancelled`, so closing the window can stop a long report
 * partway.
 */
#include "VantrelDeliveryMain/EvidenceReport.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIODevice>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>
#include <QSysInfo>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextOption>

#include "BuildInfo.h"
#include "platform/Error.h"
#include "VantrelDeliveryMain/LinkLogFile.h"
#include "Commons/Helpers.h"
#include "VantrelDeliveryMain/SaveWhole.h"

namespace vantrel {

// Shown in the report beside the reconnection figure to say how it was measured; ThisBuildRun
// copies it into every run.
const QString ReconnectMeasurement = QStringLiteral(
    "리스너를 다시 연 순간부터 파트너의 핸드셰이크를 수락한 응답을 보낸 순간까지의 시간을, 이 컴퓨터의 "
    "밀리초 틱 카운터로 잰 값입니다. 수락 시각은 응답을 보낸 연결의 스레드에서 바로 읽으므로, 창이 바빠서 "
    "늦게 처리한 시간은 들어가지 않습니다. 5초 미만이어야 통과합니다.");

namespace {

const QString ReportTitle = QStringLiteral("VantrelDelivery 인증 상세 보고서");

// How much of the link log the report's pages carry: its newest rows, their texts cut short. The
// whole log goes beside the report, so a partner who floods the log with long lines costs the report
// seconds rather than minutes.
constexpr qsizetype ReportedLogRows = 500;
constexpr qsizetype ReportedTextLength = 200;    // a row's message and summary
constexpr qsizetype ReportedMessageLength = 500; // a row's masked JSON
// The PDF's layout can stop only between tables, so the log comes in tables of this many rows, and
// closing the window waits for no more than one of them.
constexpr qsizetype LogRowsPerTable = 25;

// Returns the first family in the list that is installed, or an empty name when none is, leaving
// the caller's default font in place.
QString FirstInstalled(std::initializer_list<QString> families) {
    for (const QString& family : families) {
        if (QFontDatabase::hasFamily(family))
            return family;
    }
    return {};
}

// Starts from the system's fixed-width font and switches to a preferred coding family when one is
// installed; used for the masked JSON rows.
QFont MessageFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QString family = FirstInstalled(
        {QStringLiteral("NanumGothicCoding"), QStringLiteral("돋움체"), QStringLiteral("DotumChe")});
    if (!family.isEmpty())
        font.setFamily(family);
    return font;
}

QString Escaped(const QString& text) {
    return text.toHtmlEscaped();
}

QString LocalText(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    // offsetFromUtc is in seconds; whole minutes are enough to show the zone.
    const int offsetMinutes = local.offsetFromUtc() / 60;
    // Example: an offset of 540 minutes prints "(UTC+09:00)"; -210 prints "(UTC-03:30)".
    return local.toString(u"yyyy-MM-dd hh:mm:ss") +
           QStringLiteral(" (UTC%1%2:%3)")
               .arg(QChar(offsetMinutes < 0 ? u'-' : u'+'))
               .arg(qAbs(offsetMinutes) / 60, 2, 10, QLatin1Char('0'))
               .arg(qAbs(offsetMinutes) % 60, 2, 10, QLatin1Char('0'));
}

QString UtcText(const QDateTime& time) {
    // The same instant in ISO form with a Z, for comparison across machines.
    return time.toUTC().toString(u"yyyy-MM-dd'T'hh:mm:ss'Z'");
}

QString BothTimes(const QDateTime& time) {
    return LocalText(time) + QStringLiteral(" / ") + UtcText(time);
}

QString FieldRow(const QString& label, const QString& value) {
    // Only the value is escaped; labels are this program's own texts.
    return QStringLiteral("<tr><th align=\"left\" width=\"30%\">%1</th><td>%2</td></tr>")
        .arg(label, Escaped(value));
}

QString Fields(const std::vector<std::pair<QString, QString>>& rows) {
    QString html = QStringLiteral("<table cellspacing=\"0\" cellpadding=\"3\" width=\"100%\">");
    for (const auto& [label, value] : rows)
        html += FieldRow(label, value);
    return html + QStringLiteral("</table>");
}

// A page that never started or never passed says so in place of the time; events are listed in
// their stored order.
QString PageSection(const EvidencePage& page) {
    QString html = QStringLiteral("<h3>%1</h3>").arg(Escaped(page.title));
    html += Fields({
        {QStringLiteral("시작"), page.started ? BothTimes(*page.started) : QStringLiteral("시작하지 않음")},
        {QStringLiteral("통과"), page.passed ? BothTimes(*page.passed) : QStringLiteral("통과하지 않음")},
        {QStringLiteral("판정"), page.verdict},
    });
    if (page.events.empty())
        return html + QStringLiteral("<p>기록된 사건이 없습니다.</p>");
    html += QStringLiteral("<ul>");
    for (const EvidencePage::Event& event : page.events)
        html += QStringLiteral("<li>%1 — %2</li>")
                    .arg(Escaped(LinkTimeText(event.time.toMSecsSinceEpoch())), Escaped(event.text));
    return html + QStringLiteral("</ul>");
}

// Cuts a partner's texts to a length, saying how long each was, and counts the texts it cut: a flood
// of long lines must not make the report's layout take minutes.
struct Abbreviator {
    // Texts at or under the limit pass unchanged and are not counted.
    QString operator()(const QString& text, qsizetype length) {
        if (text.size() <= length)
            return text;
        ++cut;
        // If the last kept character is the first half of a surrogate pair, it is dropped so no
        // half character is left. Example: a 350-character text cut at 200 keeps 200 or 199
        // characters and states both counts.
        const qsizetype kept = text.at(length - 1).isHighSurrogate() ? length - 1 : length;
        return text.left(kept) + QStringLiteral("… (%1자 중 앞 %2자)").arg(text.size()).arg(kept);
    }
    int cut = 0;
};

// Writes the rows from first to last as several tables, each repeating the heading.
QString LogTable(std::deque<LinkEvent>::const_iterator first, std::deque<LinkEvent>::const_iterator last,
                 const QString& messageFamily, Abbreviator& abbreviated) {
    // Each table has the heading, which also lines its columns up with the other tables'.
    const QString table = QStringLiteral(
        "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\" width=\"100%\" "
        "style=\"font-size:7pt; border-collapse:collapse\">"
        "<thead><tr bgcolor=\"#e8e8e8\"><th width=\"12%\">시각</th><th width=\"5%\">연결</th>"
        "<th width=\"9%\">방향</th><th width=\"8%\">암호 문구</th><th width=\"24%\">메시지</th>"
        "<th width=\"35%\">요약</th><th width=\"7%\">길이</th></tr></thead>");
    QString html = table;
    for (auto row = first; row != last; ++row) {
        // Every 25th row closes the table and opens a new one; for example, 60 rows become tables
        // of 25, 25 and 10.
        if (row != first && (row - first) % LogRowsPerTable == 0)
            html += QStringLiteral("</table>") + table;
        html += QStringLiteral(
                    "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td></tr>")
                    .arg(Escaped(LinkTimeText(row->utcMs)), Escaped(ConnectionText(row->connection)),
                         Escaped(DirectionText(row->direction)), Escaped(PassPhraseText(row->passPhrase)),
                         Escaped(abbreviated(row->code, ReportedTextLength)),
                         Escaped(abbreviated(row->summary, ReportedTextLength)),
                         row->lineLength >= 0 ? QString::number(row->lineLength) : QString());
        // The masked JSON, when present, gets a full-width row of its own under its log row, in
        // the message font at a smaller size.
        if (!row->json.isEmpty())
            html += QStringLiteral("<tr><td colspan=\"7\"><span style=\"font-family:'%1'; font-size:6.5pt; "
                                   "color:#404040\">%2</span></td></tr>")
                        .arg(messageFamily, Escaped(abbreviated(row->json, ReportedMessageLength)));
    }
    return html + QStringLiteral("</table>");
}

QString LogSection(const EvidenceRun& run, const QString& messageFamily, const QString& linkLogName) {
    // The count covers every kept row, including rows the table leaves out.
    QString html = QStringLiteral("<p>%1행").arg(run.linkLog.size());
    if (run.droppedRows > 0)
        html += QStringLiteral(", 보관 한도를 넘어 버린 앞선 행 %1개").arg(run.droppedRows);
    html += QStringLiteral(
        ". 서명 키는 끝 네 자리만, 인증 키는 일치 여부만 적었고 암호 문구는 적지 않았습니다.</p>");
    if (run.linkLog.empty())
        return html;

    // Only the newest 500 rows are laid out; for example, 1200 rows leave out the first 700.
    const qsizetype leftOut = std::max<qsizetype>(0, std::ssize(run.linkLog) - ReportedLogRows);
    Abbreviator abbreviated;
    const QString table =
        LogTable(run.linkLog.begin() + leftOut, run.linkLog.end(), messageFamily, abbreviated);
    // The note is built after the table, because only then does the abbreviator know how many
    // texts it cut.
    QStringList note;
    if (leftOut > 0)
        note << QStringLiteral("여기에는 마지막 %1행만 싣고 앞선 %2행은 뺐습니다.")
                    .arg(ReportedLogRows)
                    .arg(leftOut);
    if (abbreviated.cut > 0)
        note << QStringLiteral("긴 메시지와 요약 %1곳은 앞부분만 싣고 원래 길이를 적었습니다.")
                    .arg(abbreviated.cut);
    // An empty name means no log file is referred to.
    if (!linkLogName.isEmpty())
        note << QStringLiteral(
                    "모든 행의 전체 내용은 이 보고서와 같은 폴더의 %1 파일(JSON Lines)에 있습니다.")
                    .arg(linkLogName);
    if (!note.isEmpty())
        html += QStringLiteral("<p>%1</p>").arg(Escaped(note.join(u' ')));
    return html + table;
}

// Prints as QTextDocument::print() does (A4, 2 cm free on every side, the page number at the bottom
// right), with a look at `cancelled` between steps of the layout and between pages: print() lays out
// the whole document before its first page, which for a long log is most of the time it takes.
bool PrintPdf(QTextDocument& report, QIODevice& file, const std::function<bool()>& cancelled) {
    // Writes straight into the given device; the page layout below is A4 portrait with 20 mm
    // margins.
    QPdfWriter writer(&file);
    writer.setTitle(report.metaInformation(QTextDocument::DocumentTitle));
    writer.setCreator(QStringLiteral("VantrelDelivery"));
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
    QPainter painter(&writer);
    // A painter that could not start on the device means nothing was written.
    if (!painter.isActive())
        return false;
    // Lays the document out for the PDF's resolution rather than the screen's.
    QAbstractTextDocumentLayout* layout = report.documentLayout();
    layout->setPaintDevice(&writer);
    // The page keeps the margins print() would give the document.
    report.setDocumentMargin(0);
    const QSizeF body(writer.width(), writer.height());
    report.setPageSize(body);
    // The layout goes ahead only as far as a block asked for; a table is laid out whole, so the log's
    // rows come in tables of a few.
    for (QTextBlock block = report.begin(); block.isValid(); block = block.next()) {
        // Asking for each block's rectangle lays the document out up to that block, so
        // cancellation is checked between small steps instead of after one long layout.
        if (cancelled())
            return false;
        layout->blockBoundingRect(block);
    }
    // The page count is read only after the whole layout, when it is final.
    const int pages = report.pageCount();
    const int dpi = writer.resolution();
    const QFont numberFont(report.defaultFont(), &writer);
    const QFontMetricsF numberMetrics(numberFont, &writer);
    // Cancellation is checked before each page; newPage() failing also ends the print.
    for (int page = 0; page < pages; ++page) {
        if (cancelled() || (page > 0 && !writer.newPage()))
            return false;
        // Page n shows the document band from n times the body height down by one body height,
        // shifted to the top and clipped there.
        const QRectF view(0, page * body.height(), body.width(), body.height());
        painter.save();
        painter.translate(0, -view.top());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        context.palette.setColor(QPalette::Text, Qt::black);
        layout->draw(&painter, context);
        painter.restore();
        const QString number = QString::number(page + 1);
        painter.setFont(numberFont);
        // The page number is right-aligned with the body and set in the bottom margin, its
        // baseline one ascent plus 5 points below the body.
        painter.drawText(QPointF(body.width() - numberMetrics.horizontalAdvance(number),
                                 body.height() + numberMetrics.ascent() + 5.0 * dpi / 72.0),
                         number);
    }
    // end() reports whether the PDF was finished without error.
    return painter.end();
}

} // namespace

// Fills the facts that do not depend on the run: tool version, build commit, operating system with
// kernel and processor, the making time and the measurement text.
EvidenceRun ThisBuildRun() {
    EvidenceRun run;
    run.toolVersion = QString::fromLatin1(build::Version);
    run.buildCommit = QString::fromLatin1(build::Commit);
    run.operatingSystem = QStringLiteral("%1 (%2, %3)")
                              .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion(),
                                   QSysInfo::currentCpuArchitecture());
    run.madeAt = commons::LocalNow();
    run.reconnectMethod = ReconnectMeasurement;
    return run;
}

// A 9-point face from the preferred list when one is installed, else the system's general font.
QFont EvidenceReportFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString family = FirstInstalled(
        {QStringLiteral("NanumGothic"), QStringLiteral("Malgun Gothic"), QStringLiteral("맑은 고딕")});
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPointSizeF(9);
    return font;
}

namespace {

// What the certified program is, in one line: each build once, or why none is known.
QString ProgramsInBrief(const std::vector<CertifiedProgram>& programs) {
    // Uses the same distinct list as the program section, so the summary and the section name the
    // same builds.
    const std::vector<CertifiedProgram> distinct = DistinctCertifiedPrograms(programs);
    if (distinct.empty())
        return QStringLiteral("인증을 마친 연결이 없었습니다");
    QStringList lines;
    for (const CertifiedProgram& program : distinct)
        lines << program.describe();
    return lines.join(QStringLiteral(" / "));
}

// Every fact of each build that signed in, so a reviewer can tell which build passed.
QString ProgramSection(const std::vector<CertifiedProgram>& programs) {
    QString html = QStringLiteral("<h2>인증 대상 프로그램</h2>");
    const std::vector<CertifiedProgram> distinct = DistinctCertifiedPrograms(programs);
    if (distinct.empty())
        return html + QStringLiteral("<p>인증을 마친 연결이 없었습니다.</p>");
    html +=
        QStringLiteral("<p>파트너가 핸드셰이크에서 알린 이름이 아니라, 연결의 상대 포트로 이 컴퓨터가 찾은 "
                       "프로그램입니다. 같은 실행 파일의 재접속은 한 번만 적었습니다.</p>");
    for (const CertifiedProgram& program : distinct) {
        std::vector<std::pair<QString, QString>> fields;
        // Facts with an empty value are left out of the table rather than shown blank.
        for (const CertifiedProgramField& field : CertifiedProgramFields()) {
            if (const QString value = field.value(program); !value.isEmpty())
                fields.emplace_back(QString::fromUtf8(field.label), value);
        }
        html += Fields(fields);
    }
    return html;
}

// The answer first, for a reviewer who reads no further: how many pages passed, or the first that did
// not and why; the reconnection figure; the result file this report goes with.
QString SummarySection(const EvidenceRun& run) {
    // A page counts as passed only when it holds a pass time.
    const auto passed =
        std::ranges::count_if(run.pages, [](const EvidencePage& page) { return page.passed.has_value(); });
    // The first page, in run order, without a pass time; when every page passed, no failure is
    // added.
    const auto failed =
        std::ranges::find_if(run.pages, [](const EvidencePage& page) { return !page.passed.has_value(); });
    QString outcome = QStringLiteral("%1개 단계 중 %2개 통과").arg(run.pages.size()).arg(passed);
    if (failed != run.pages.end())
        outcome +=
            QStringLiteral(" — 통과하지 못한 첫 단계: %1: %2")
                .arg(failed->title, failed->started ? failed->verdict : QStringLiteral("진행하지 않음"));
    std::vector<std::pair<QString, QString>> fields{
        {QStringLiteral("결과"), outcome},
        {QStringLiteral("재접속 시간"), run.reconnectSeconds.isEmpty()
                                            ? QStringLiteral("측정하지 않음")
                                            : run.reconnectSeconds + QStringLiteral("초")},
    };
    fields.emplace_back(QStringLiteral("인증 대상 프로그램"), ProgramsInBrief(run.programs));
    // The result file is named with its SHA-256, so the report can be matched to the file it goes
    // with.
    fields.emplace_back(QStringLiteral("결과 파일"),
                        run.resultFile.isEmpty()
                            ? QStringLiteral("이 실행에서 저장하지 않음")
                            : QStringLiteral("%1 (SHA-256 %2)").arg(run.resultFile, run.resultSha256));
    return QStringLiteral("<h2>요약</h2>") + Fields(fields);
}

} // namespace

// Builds the whole report as one HTML text, then loads it into a new document; the caller owns the
// returned document.
std::unique_ptr<QTextDocument> BuildEvidenceReport(const EvidenceRun& run, const QString& linkLogName) {
    QString html = QStringLiteral("<html><head><title>%1</title></head><body>").arg(Escaped(ReportTitle));
    html += QStringLiteral("<h1>%1</h1>").arg(Escaped(ReportTitle));
    html += SummarySection(run);

    html += QStringLiteral("<h2>도구</h2>");
    html += Fields(
        {{QStringLiteral("버전"), run.toolVersion}, {QStringLiteral("빌드 (git 커밋)"), run.buildCommit}});

    html += QStringLiteral("<h2>실행 환경</h2>");
    html += Fields({
        {QStringLiteral("운영체제"), run.operatingSystem},
        {QStringLiteral("보고서 작성 (현지 시각)"), LocalText(run.madeAt)},
        {QStringLiteral("보고서 작성 (UTC)"), UtcText(run.madeAt)},
    });

    html += ProgramSection(run.programs);

    html += QStringLiteral("<h2>연결</h2>");
    html += Fields({
        {QStringLiteral("포트"), QStringLiteral("127.0.0.1:%1").arg(run.port)},
        {QStringLiteral("첫 핸드셰이크 완료"),
         run.firstHandshake ? BothTimes(*run.firstHandshake) : QStringLiteral("핸드셰이크가 없었습니다")},
    });

    html += QStringLiteral("<h2>페이지별 결과</h2>");
    for (const EvidencePage& page : run.pages)
        html += PageSection(page);

    html += QStringLiteral("<h2>재접속 시간</h2>");
    html += Fields({
        {QStringLiteral("측정값"), run.reconnectSeconds.isEmpty()
                                       ? QStringLiteral("측정하지 않음")
                                       : run.reconnectSeconds + QStringLiteral("초")},
        {QStringLiteral("측정 방법"), run.reconnectMethod},
    });

    html += QStringLiteral("<h2>연결 로그</h2>");
    html += LogSection(run, MessageFont().family(), linkLogName);
    html += QStringLiteral("</body></html>");

    // The default font and wrap mode are set before the HTML is loaded, so the text is laid out
    // with them.
    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(EvidenceReportFont());
    // Long messages hold no spaces; they break anywhere rather than run off the page.
    QTextOption option = document->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    document->setHtml(html);
    // Read back by PrintPdf as the PDF's title.
    document->setMetaInformation(QTextDocument::DocumentTitle, ReportTitle);
    return document;
}

// Derives the other two names from the PDF's name; for example, "out/run.v2.pdf" gives
// "out/run.v2.html" and "out/run.v2.jsonl".
EvidenceFiles::EvidenceFiles(const QString& pdfPath)
    : pdf(pdfPath) {
    const QFileInfo file(pdfPath);
    const QString base = file.dir().filePath(file.completeBaseName());
    html = base + QStringLiteral(".html");
    linkLog = base + QStringLiteral(".jsonl");
}

bool WriteEvidenceReport(const EvidenceRun& run, const EvidenceFiles& files,
                         const std::function<bool()>& cancelled) {
    // Links to the log by file name only, because the report and the log sit in the same folder.
    const std::unique_ptr<QTextDocument> report =
        BuildEvidenceReport(run, QFileInfo(files.linkLog).fileName());
    // Building can take a while for a long log, so cancellation is checked before any file is
    // touched.
    if (cancelled())
        return false;
    try {
        // The same document feeds both the HTML and the PDF; each writer returns false when
        // cancelled.
        SaveTogether({
            {files.linkLog,
             [&](QIODevice& file) {
                 return WriteLinkLogJsonLines(file, run.linkLog, run.droppedRows, cancelled);
             }},
            {files.html,
             [&](QIODevice& file) {
                 const QByteArray bytes = report->toHtml().toUtf8();
                 return !cancelled() && file.write(bytes) == bytes.size();
             }},
            {files.pdf, [&](QIODevice& file) { return PrintPdf(*report, file, cancelled); }},
        });
    } catch (const Error&) {
        // After a cancellation, a failed save counts as a plain "not written"; any other Error is
        // passed on to the caller.
        if (cancelled())
            return false;
        throw;
    }
    return true;
}

} // namespace vantrel
