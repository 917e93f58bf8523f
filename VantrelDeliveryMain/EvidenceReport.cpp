#include "VantrelDeliveryMain/EvidenceReport.h"

#include <initializer_list>

#include <QFontDatabase>
#include <QIODevice>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>

#include <QSysInfo>
#include <QTextDocument>
#include <QTextOption>

#include "BuildInfo.h"
#include "Commons/Helpers.h"
#include "VantrelDeliveryMain/SaveWhole.h"

namespace vantrel {

const QString ReconnectMeasurement = QStringLiteral(
    "리스너를 다시 연 순간부터 파트너의 핸드셰이크를 수락한 응답을 보낸 순간까지의 시간을, 이 컴퓨터의 "
    "밀리초 틱 카운터로 잰 값입니다. 수락 시각은 응답을 보낸 연결의 스레드에서 바로 읽으므로, 창이 바빠서 "
    "늦게 처리한 시간은 들어가지 않습니다. 5초 미만이어야 통과합니다.");

namespace {

const QString ReportTitle = QStringLiteral("VantrelDelivery 인증 상세 보고서");

QString FirstInstalled(std::initializer_list<QString> families) {
    for (const QString& family : families) {
        if (QFontDatabase::hasFamily(family))
            return family;
    }
    return {};
}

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
    const int offsetMinutes = local.offsetFromUtc() / 60;
    return local.toString(u"yyyy-MM-dd hh:mm:ss") +
           QStringLiteral(" (UTC%1%2:%3)")
               .arg(QChar(offsetMinutes < 0 ? u'-' : u'+'))
               .arg(qAbs(offsetMinutes) / 60, 2, 10, QLatin1Char('0'))
               .arg(qAbs(offsetMinutes) % 60, 2, 10, QLatin1Char('0'));
}

QString UtcText(const QDateTime& time) {
    return time.toUTC().toString(u"yyyy-MM-dd'T'hh:mm:ss'Z'");
}

QString BothTimes(const QDateTime& time) {
    return LocalText(time) + QStringLiteral(" / ") + UtcText(time);
}

QString FieldRow(const QString& label, const QString& value) {
    return QStringLiteral("<tr><th align=\"left\" width=\"30%\">%1</th><td>%2</td></tr>")
        .arg(label, Escaped(value));
}

QString Fields(std::initializer_list<std::pair<QString, QString>> rows) {
    QString html = QStringLiteral("<table cellspacing=\"0\" cellpadding=\"3\" width=\"100%\">");
    for (const auto& [label, value] : rows)
        html += FieldRow(label, value);
    return html + QStringLiteral("</table>");
}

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
                    .arg(Escaped(relay::LinkTimeText(event.time.toMSecsSinceEpoch())), Escaped(event.text));
    return html + QStringLiteral("</ul>");
}

QString LogSection(const EvidenceRun& run, const QString& messageFamily) {
    QString html = QStringLiteral("<p>%1행").arg(run.linkLog.size());
    if (run.droppedRows > 0)
        html += QStringLiteral(", 보관 한도를 넘어 버린 앞선 행 %1개").arg(run.droppedRows);
    html += QStringLiteral(
        ". 서명 키는 끝 네 자리만, 인증 키는 일치 여부만 적었고 암호 문구는 적지 않았습니다.</p>");
    if (run.linkLog.empty())
        return html;
    html += QStringLiteral(
        "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\" width=\"100%\" "
        "style=\"font-size:7pt; border-collapse:collapse\">"
        "<thead><tr bgcolor=\"#e8e8e8\"><th width=\"12%\">시각</th><th width=\"5%\">연결</th>"
        "<th width=\"9%\">방향</th><th width=\"8%\">암호 문구</th><th width=\"24%\">메시지</th>"
        "<th width=\"35%\">요약</th><th width=\"7%\">길이</th></tr></thead>");
    for (const relay::LinkEvent& row : run.linkLog) {
        html +=
            QStringLiteral(
                "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td></tr>")
                .arg(Escaped(relay::LinkTimeText(row.utcMs)), Escaped(relay::ConnectionText(row.connection)),
                     Escaped(relay::DirectionText(row.direction)),
                     Escaped(relay::PassPhraseText(row.passPhrase)), Escaped(row.code), Escaped(row.summary),
                     row.lineLength >= 0 ? QString::number(row.lineLength) : QString());
        if (!row.json.isEmpty())
            html += QStringLiteral("<tr><td colspan=\"7\"><span style=\"font-family:'%1'; font-size:6.5pt; "
                                   "color:#404040\">%2</span></td></tr>")
                        .arg(messageFamily, Escaped(row.json));
    }
    return html + QStringLiteral("</table>");
}

} // namespace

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

QFont EvidenceReportFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString family = FirstInstalled(
        {QStringLiteral("NanumGothic"), QStringLiteral("Malgun Gothic"), QStringLiteral("맑은 고딕")});
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPointSizeF(9);
    return font;
}

std::unique_ptr<QTextDocument> BuildEvidenceReport(const EvidenceRun& run) {
    QString html = QStringLiteral("<html><head><title>%1</title></head><body>").arg(Escaped(ReportTitle));
    html += QStringLiteral("<h1>%1</h1>").arg(Escaped(ReportTitle));

    html += QStringLiteral("<h2>도구</h2>");
    html += Fields(
        {{QStringLiteral("버전"), run.toolVersion}, {QStringLiteral("빌드 (git 커밋)"), run.buildCommit}});

    html += QStringLiteral("<h2>실행 환경</h2>");
    html += Fields({
        {QStringLiteral("운영체제"), run.operatingSystem},
        {QStringLiteral("보고서 작성 (현지 시각)"), LocalText(run.madeAt)},
        {QStringLiteral("보고서 작성 (UTC)"), UtcText(run.madeAt)},
    });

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
    html += LogSection(run, MessageFont().family());
    html += QStringLiteral("</body></html>");

    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(EvidenceReportFont());
    // Long messages hold no spaces; they break anywhere rather than run off the page.
    QTextOption option = document->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    document->setHtml(html);
    document->setMetaInformation(QTextDocument::DocumentTitle, ReportTitle);
    return document;
}

void SaveEvidenceHtml(const QTextDocument& report, const QString& path) {
    const QByteArray bytes = report.toHtml().toUtf8();
    SaveWhole(path, [&](QIODevice& file) { return file.write(bytes) == bytes.size(); });
}

void SaveEvidencePdf(const QTextDocument& report, const QString& path) {
    SaveWhole(path, [&](QIODevice& file) {
        QPdfWriter writer(&file);
        writer.setTitle(report.metaInformation(QTextDocument::DocumentTitle));
        writer.setCreator(QStringLiteral("VantrelDelivery"));
        // No margins of the page's own: print() keeps 2 cm free on every side and sets the page number
        // in the bottom one; margins here would add to those and narrow the log's columns.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(),
                                         QPageLayout::Millimeter));
        report.print(&writer);
        return true;
    });
}

} // namespace vantrel
