/*
 * Checks the certification evidence report built from an EvidenceRun: this build's facts, the
 * programs that connected, each page with its start, pass time and events, the reconnect time and
 * the link log. BuildEvidenceReport lays the run out as a QTextDocument. WriteEvidenceReport
 * writes it as a PDF, an HTML file and a JSON Lines log side by side, polling a cancel callback as
 * it goes. The tests cover the sections, the summary wording, the PDF's structure, cancellation
 * and errors, a flooded log, closing the window mid-report and time zones. No key of the run may
 * appear in anything written.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <functional>

#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTime>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "tests/linklog/LinkLogFixtures.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/CertifiedProgram.h"
#include "VantrelDeliveryMain/EvidenceReport.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

namespace vantrel {
namespace {

using relay::LinkDirection;
using relay::LinkPassPhrase;

const QString SignKey = QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}");
const QString AuthKey = QStringLiteral("RXZsOCTwV6UjmtLxb9F0ZSZ0cKwvouFqU6F3nC2aVEalzR6pvUj6sPLmLGHz");

// Gives each observation the run's keys before DescribeLink turns it into a row. This lets the row
// show the sign key masked and the authentication key in a message as a match, as the facts below
// expect.
LinkEvent Row(relay::LinkObservation observation) {
    observation.signKey = SignKey;
    observation.authKey = AuthKey;
    return DescribeLink(observation);
}

// A run that passed its first pages and failed on the duplicated order, with enough link log rows
// for several pages of PDF and a message too long for one line.
// The partner's build, as the system named it behind a connection that signed in.
CertifiedProgram FixtureProgram(int connection) {
    CertifiedProgram program;
    program.connection = connection;
    program.pid = 4242;
    program.path = QStringLiteral("C:\\Partner\\OrderDesk.exe");
    program.productName = QStringLiteral("OrderDesk");
    program.productVersion = QStringLiteral("2.4.1");
    // 64 characters, the length of a SHA-256 in hex.
    program.sha256 = QString(64, u'c');
    program.reportedName = QStringLiteral("OrderDesk.exe");
    // The summary counts only signed-in connections as programs (see the stray connection below).
    program.signedIn = true;
    return program;
}

EvidenceRun FixtureRun() {
    // Starts from this build's own facts, so the tool version, commit and system come from the
    // real build; the checks below only require them to be non-empty.
    EvidenceRun run = ThisBuildRun();
    run.programs = {FixtureProgram(1)};
    run.madeAt = QDateTime(QDate(2024, 5, 1), QTime(15, 30, 12));
    run.port = 8021;
    run.firstHandshake = QDateTime(QDate(2024, 5, 1), QTime(15, 2, 3));
    const QDateTime start(QDate(2024, 5, 1), QTime(15, 1, 0));
    // Three pages: the first two have a pass time; the third has none (nullopt), so it counts as
    // not passed, and it carries the event that explains why.
    run.pages = {
        {QStringLiteral("Service 초기화"),
         start,
         start.addSecs(63),
         {{start.addSecs(63), QStringLiteral("핸드셰이크 완료")}}},
        {QStringLiteral("주문생성 확인"),
         start.addSecs(200),
         start.addSecs(215),
         {{start.addSecs(201), QStringLiteral("신규 주문 B2412 발송")},
          {start.addSecs(203), QStringLiteral("주문 B2412: 접수(true)")},
          {start.addSecs(215), QStringLiteral("주문 B2412: 완료 처리")}}},
        {QStringLiteral("중복된 주문 처리"),
         start.addSecs(300),
         std::nullopt,
         {{start.addSecs(302), QStringLiteral("중복 주문 B2413에 접수(true): 거절(false)이어야 합니다")}}},
    };
    run.reconnectSeconds = QStringLiteral("1.23");
    // Two handshake rows, one in each direction, then 120 order rows: 122 rows in all, with orders
    // B2400 to B2519 one second apart. Row 3's 400-character memo is the message too long for one
    // line.
    run.linkLog.push_back(Row(test::LineObservation(
        1, LinkDirection::FromPartner, LinkPassPhrase::Host,
        QStringLiteral(R"({"requestCode":"RC_INIT_RELAY","utc":"2024-05-01T06:02:03Z","key":"%1"})")
            .arg(AuthKey))));
    run.linkLog.push_back(Row(test::LineObservation(
        1, LinkDirection::ToPartner, LinkPassPhrase::Host,
        QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"%1"}})").arg(SignKey), 5)));
    for (int i = 0; i < 120; ++i) {
        run.linkLog.push_back(Row(test::LineObservation(
            1, LinkDirection::ToPartner, LinkPassPhrase::SignKey,
            QStringLiteral(
                R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY","orderNo":"B%1",)"
                R"("address":"서울특별시 강남구 역삼동 %2","memo":"%3"}})")
                .arg(2400 + i)
                .arg(i)
                .arg(QString(i == 3 ? 400 : 10, u'X')),
            1000 * i)));
    }
    // Reported as older rows dropped before the kept ones, alongside the 122.
    run.droppedRows = 17;
    return run;
}

// Strips anything between angle brackets and trims; entities such as &amp; stay as written.
QString PlainText(QString html) {
    return html.remove(QRegularExpression(QStringLiteral("<[^>]*>"))).trimmed();
}

// Finds each element of the given tag, matched lazily so neighbouring headings do not merge and
// across line breaks, and strips its inner markup.
QStringList Headings(const QString& html, const char* tag) {
    QStringList headings;
    const QRegularExpression heading(QStringLiteral("<%1[^>]*>(.*?)</%1>").arg(QLatin1StringView(tag)),
                                     QRegularExpression::DotMatchesEverythingOption);
    for (const auto& match : heading.globalMatch(html))
        headings << PlainText(match.captured(1));
    return headings;
}

// Cancel callback that never cancels.
const auto Never = [] { return false; };

// If the file fails to open, a failure is recorded and empty bytes are returned.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

class EvidenceReportTest : public ::testing::Test {
protected:
    // Writes the report's three files and reads back the one named.
    QByteArray Saved(const QString& name) {
        // All three files are written on every call, so a test that reads one file still exercises
        // the whole write.
        EXPECT_TRUE(WriteEvidenceReport(run, files, Never));
        return ReadAll(dir.filePath(name));
    }

    // Members are built in declaration order: the run first, then the report from it, then the
    // temporary folder and the file names inside it.
    EvidenceRun run = FixtureRun();
    std::unique_ptr<QTextDocument> report = BuildEvidenceReport(run);
    QTemporaryDir dir;
    // Only the PDF path is given; the HTML and link log names are placed beside it, and
    // report.html is read below.
    EvidenceFiles files{dir.filePath(QStringLiteral("report.pdf"))};
};

TEST_F(EvidenceReportTest, HtmlHoldsEverySectionWithTheRunsFacts) {
    // The headings come from the saved HTML file; the facts come from the in-memory document's
    // plain text.
    const QString html = QString::fromUtf8(Saved(QStringLiteral("report.html")));
    EXPECT_EQ(Headings(html, "h1"), QStringList{QStringLiteral("VantrelDelivery 인증 상세 보고서")});
    EXPECT_EQ(Headings(html, "h2"),
              (QStringList{QStringLiteral("요약"), QStringLiteral("도구"), QStringLiteral("실행 환경"),
                           QStringLiteral("인증 대상 프로그램"), QStringLiteral("연결"),
                           QStringLiteral("페이지별 결과"), QStringLiteral("재접속 시간"),
                           QStringLiteral("연결 로그")}));
    EXPECT_EQ(Headings(html, "h3"),
              (QStringList{QStringLiteral("Service 초기화"), QStringLiteral("주문생성 확인"),
                           QStringLiteral("중복된 주문 처리")}));

    const QString text = report->toPlainText();
    const QString facts[] = {
        run.toolVersion,
        run.buildCommit,
        run.operatingSystem,
        QStringLiteral("2024-05-01 15:30:12"),
        run.madeAt.toUTC().toString(u"yyyy-MM-dd'T'hh:mm:ss'Z'"),
        QStringLiteral("127.0.0.1:8021"),
        QStringLiteral("2024-05-01 15:02:03"),
        QStringLiteral("통과하지 않음"),
        QStringLiteral("중복 주문 B2413에 접수(true): 거절(false)이어야 합니다"),
        QStringLiteral("1.23초"),
        ReconnectMeasurement,
        QStringLiteral("122행, 보관 한도를 넘어 버린 앞선 행 17개"),
        QStringLiteral("핸드셰이크 수락: 서명 키 …9E87"),
        QStringLiteral("\"key\":\"일치\""),
        QStringLiteral("신규 주문 B2519"),
        QStringLiteral("C:\\Partner\\OrderDesk.exe"),
        QStringLiteral("OrderDesk 2.4.1"),
        QString(64, u'c'),
    };
    for (const QString& fact : facts)
        EXPECT_TRUE(text.contains(fact)) << fact.toStdString();
    // Local times carry their offset from UTC, signed.
    EXPECT_TRUE(
        text.contains(QRegularExpression(QStringLiteral(R"(2024-05-01 15:30:12 \(UTC[+-]\d\d:\d\d\))"))))
        << text.toStdString();
    EXPECT_FALSE(run.toolVersion.isEmpty());
    EXPECT_FALSE(run.buildCommit.isEmpty());

    // mid(1, 32) takes the sign key's first 32 GUID characters, exactly the part the mask drops
    // while keeping the last four. The first 20 characters of the authentication key are enough to
    // catch it.
    for (const QString& secret : {SignKey.mid(1, 32), AuthKey.left(20)})
        EXPECT_FALSE(html.contains(secret)) << secret.toStdString();
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_FALSE(html.contains(QRegularExpression(QStringLiteral(R"re((src|href)\s*=|url\()re"))));
    EXPECT_TRUE(html.contains(QStringLiteral(R"(<meta charset="utf-8")")));
}

struct SummaryCase {
    const char* name;
    // Applied to the run after the third page's verdict is set.
    std::function<void(EvidenceRun&)> change;
    QStringList lines; // what the summary says
};

class EvidenceSummary : public ::testing::TestWithParam<SummaryCase> {};

// The report opens with its answer: the reviewer learns the outcome before any detail.
TEST_P(EvidenceSummary, OpensTheReportWithItsAnswer) {
    EvidenceRun run = FixtureRun();
    // Every case starts with this verdict on the unfinished page, and the first case expects to
    // see it quoted.
    run.pages[2].verdict = QStringLiteral("중복 주문 B2413을(를) 다시 수락(true)했습니다.");
    GetParam().change(run);
    const QString text = BuildEvidenceReport(run)->toPlainText();
    // The summary is the text between the first summary heading and the first tool heading, the
    // first two sections in the HTML heading order. Asserting their order keeps the mid below from
    // getting a negative length.
    const qsizetype summary = text.indexOf(QStringLiteral("요약"));
    const qsizetype tool = text.indexOf(QStringLiteral("도구"));
    ASSERT_GE(summary, 0);
    ASSERT_LT(summary, tool);
    const QString opening = text.mid(summary, tool - summary);
    for (const QString& line : GetParam().lines)
        EXPECT_TRUE(opening.contains(line)) << line.toStdString() << "\nin:\n" << opening.toStdString();
}

// PageNeverReached clears the start time and the reconnect seconds, so the summary must say the
// page was not run and the reconnect not measured. Setting passed to started makes all three pages
// pass, and the saved result file is then named with its hash.
INSTANTIATE_TEST_SUITE_P(
    Runs, EvidenceSummary,
    ::testing::Values(
        SummaryCase{
            "FirstFailedPageWithItsVerdict",
            [](EvidenceRun&) {},
            {QStringLiteral("3개 단계 중 2개 통과 — 통과하지 못한 첫 단계: 중복된 주문 처리: 중복 주문 "
                            "B2413을(를) 다시 수락(true)했습니다."),
             QStringLiteral("1.23초"), QStringLiteral("이 실행에서 저장하지 않음")}},
        SummaryCase{"PageNeverReached",
                    [](EvidenceRun& run) {
                        run.pages[2].started.reset();
                        run.reconnectSeconds.clear();
                    },
                    {QStringLiteral("통과하지 못한 첫 단계: 중복된 주문 처리: 진행하지 않음"),
                     QStringLiteral("측정하지 않음")}},
        SummaryCase{"EveryPagePassedAndTheResultSaved",
                    [](EvidenceRun& run) {
                        run.pages[2].passed = run.pages[2].started;
                        run.resultFile = QStringLiteral("C:\\결과\\TestResult.dat");
                        run.resultSha256 = QString(64, u'a');
                    },
                    {QStringLiteral("3개 단계 중 3개 통과"),
                     QStringLiteral("C:\\결과\\TestResult.dat (SHA-256 %1)").arg(QString(64, u'a'))}},
        // A reconnection of the same build is one program; a stray that never signed in is none.
        SummaryCase{
            "TheBuildThatSignedInOnceHoweverOftenItCame",
            [](EvidenceRun& run) {
                CertifiedProgram stray = FixtureProgram(2);
                stray.path = QStringLiteral("C:\\Tools\\probe.exe");
                stray.signedIn = false;
                // The expected text runs from the section heading straight to the one program
                // line, so the stray connection cannot be listed before it.
                run.programs = {FixtureProgram(1), stray, FixtureProgram(3)};
            },
            {QStringLiteral("인증 대상 프로그램\n프로그램 C:\\Partner\\OrderDesk.exe (OrderDesk 2.4.1), "
                            "SHA-256 %1\n")
                 .arg(QString(64, u'c'))}},
        SummaryCase{"ANameThePartnerMadeUpIsFlagged",
                    [](EvidenceRun& run) { run.programs.front().reportedName = QStringLiteral("Other.exe"); },
                    {QStringLiteral(", 파트너가 알린 이름 Other.exe과 다름")}},
        SummaryCase{"ProgramTheSystemWouldNotName",
                    [](EvidenceRun& run) {
                        // With no path, the summary gives the reason the system could not name the
                        // process instead.
                        run.programs.front().path.clear();
                        run.programs.front().unknown =
                            QStringLiteral("시스템이 프로세스를 알려 주지 않습니다.");
                    },
                    {QStringLiteral("프로그램 알 수 없음: 시스템이 프로세스를 알려 주지 않습니다.")}},
        SummaryCase{"NoConnectionSignedIn",
                    [](EvidenceRun& run) { run.programs.clear(); },
                    {QStringLiteral("인증을 마친 연결이 없었습니다")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvidenceReportTest, PdfEmbedsAKoreanFontAndRunsOverSeveralPages) {
    const QByteArray pdf = Saved(QStringLiteral("report.pdf"));
    // The PDF needs its header, its end-of-file marker, an embedded TrueType font program
    // (/FontFile2) and at least three page objects. The newline after /Page keeps /Pages from
    // being counted.
    EXPECT_TRUE(pdf.startsWith("%PDF-"));
    EXPECT_TRUE(pdf.trimmed().endsWith("%%EOF"));
    EXPECT_TRUE(pdf.contains("/FontFile2")) << "a TrueType font embedded";
    // The font family is checked by name only where it is installed.
    if (QFontDatabase::hasFamily(QStringLiteral("NanumGothic"))) {
        EXPECT_TRUE(pdf.contains("NanumGothic"));
    }
    EXPECT_GE(pdf.count("/Type /Page\n"), 3);
}

// Cancelled at any of its checks (before the files, among the log's rows, in the layout, between the
// PDF's pages, at the very last), the report leaves the files of its names as they were.
TEST_F(EvidenceReportTest, CancelledAnywhereItLeavesTheFilesOfItsNamesAsTheyWere) {
    int checks = 0;
    // A full write that never cancels counts the checks it makes, giving the range of cancel
    // points used below.
    ASSERT_TRUE(WriteEvidenceReport(run, files, [&] {
        ++checks;
        return false;
    }));
    const QByteArray earlier("an earlier report");
    // Cancels at the first check, the 60th, the middle, the last but one and the last. The 60th
    // assumes the full write makes at least that many checks; otherwise the write would succeed
    // and the case would fail.
    for (const int at : {1, 60, checks / 2, checks - 1, checks}) {
        SCOPED_TRACE(at);
        // Each round first fills the three files with earlier content, so an unchanged file proves
        // the write touched nothing.
        for (const QString& path : {files.pdf, files.html, files.linkLog}) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(earlier);
        }
        int asked = 0;
        // Cancels from the at-th check onwards; the write must report failure.
        EXPECT_FALSE(WriteEvidenceReport(run, files, [&] { return ++asked >= at; }));
        EXPECT_GE(asked, at) << "stopped before it was cancelled";
        for (const QString& path : {files.pdf, files.html, files.linkLog})
            EXPECT_EQ(ReadAll(path), earlier) << path.toStdString();
        // Hidden files are counted too, so no temporary file may remain beside the three.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3)
            << "nothing left beside them";
    }
}

TEST_F(EvidenceReportTest, AnUnwritablePathIsAnError) {
    // The folder named missing does not exist under the temporary folder, and the writer throws
    // Error rather than returning false.
    EXPECT_THROW(
        WriteEvidenceReport(run, EvidenceFiles(dir.filePath(QStringLiteral("missing/report.pdf"))), Never),
        Error);
}

// A field as a hostile partner fills it: 10 KB without a space, the sign key somewhere inside.
QString HugeField() {
    // The key sits near the start, and a 41-character segment without spaces repeats until the
    // field reaches 10240 characters.
    QString field = QStringLiteral("B2412-") + SignKey;
    while (field.size() < 10 * 1024)
        field += QStringLiteral("주문-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ/");
    return field;
}

// A partner that filled the log to its bound with 10 KB fields: the report still carries only its
// newest rows, cut short, says so and where the whole log is, and that log holds every row whole. No
// secret reaches the HTML or the log.
TEST(EvidenceReportOfAFloodedLog, CarriesItsNewestRowsCutShortAndEveryRowBeside) {
    const QString field = HugeField();
    // Three rows: the handshake, an order row whose orderNo is the huge field, and a row whose
    // requestCode is the field followed by the authentication key.
    const LinkEvent rows[] = {
        Row(test::LineObservation(
            1, LinkDirection::FromPartner, LinkPassPhrase::Host,
            QStringLiteral(R"({"requestCode":"RC_INIT_RELAY","utc":"2024-05-01T06:02:03Z","key":"%1"})")
                .arg(AuthKey))),
        Row(test::LineObservation(
            1, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
            QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"%1","status":true})")
                .arg(field))),
        Row(test::LineObservation(1, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
                                  QStringLiteral(R"({"requestCode":"%1%2"})").arg(field, AuthKey))),
    };
    EvidenceRun run = ThisBuildRun();
    // Every fifth row huge, the newest among them. Copies share their texts, so the full log costs the
    // test little memory.
    for (qsizetype i = 0; i < LinkLogModel::DefaultMaxRows; ++i) {
        // Indexes ending in 9 take the order row, those ending in 4 the row with the
        // authentication key, and the rest the handshake. With the 20000 rows the expected text
        // names, the newest row, index 19999, is an order row.
        LinkEvent row = rows[i % 10 == 9 ? 1 : i % 10 == 4 ? 2 : 0];
        // Distinct times let the first and last rows be told apart by their time text below.
        row.utcMs += i;
        run.linkLog.push_back(std::move(row));
    }
    run.droppedRows = 4321;
    QTemporaryDir dir;
    const EvidenceFiles files(dir.filePath(QStringLiteral("flood.pdf")));
    ASSERT_TRUE(WriteEvidenceReport(run, files, Never));

    const QString html = QString::fromUtf8(ReadAll(files.html));
    QTextDocument document;
    document.setHtml(html);
    const QString text = document.toPlainText();
    // The report must state 20000 rows with 4321 dropped. It must say it left out the older 19500
    // rows, so it shows the newest 500, and name where the whole log is. It must also note that a
    // long row is cut, giving the row's full length.
    for (const QString& part : {QStringLiteral("20000행, 보관 한도를 넘어 버린 앞선 행 4321개"),
                                QStringLiteral("앞선 19500행은 뺐습니다"),
                                QStringLiteral("같은 폴더의 flood.jsonl 파일(JSON Lines)에 있습니다"),
                                QStringLiteral("(%1자 중 앞 ").arg(rows[1].summary.size())})
        EXPECT_TRUE(text.contains(part)) << part.toStdString();
    const QString maskedField = QString(field).replace(SignKey, commons::MaskSignKey(SignKey));
    // The sign key inside the field is masked the same way. Even the first 600 characters of the
    // masked field must not appear, so the cut falls before that point.
    EXPECT_FALSE(text.contains(maskedField.left(600)));
    // The newest row is there, the ones left out are not.
    EXPECT_TRUE(text.contains(LinkTimeText(run.linkLog.back().utcMs)));
    EXPECT_FALSE(text.contains(LinkTimeText(run.linkLog.front().utcMs)));

    const QByteArray pdf = ReadAll(files.pdf);
    EXPECT_TRUE(pdf.startsWith("%PDF-"));
    EXPECT_TRUE(pdf.trimmed().endsWith("%%EOF"));

    QFile log(files.linkLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The log opens with the dropped count, before the first row.
    EXPECT_EQ(log.readLine().trimmed(), QByteArray(R"({"count":4321,"kind":"dropped"})"));
    qsizetype count = 0;
    QByteArray last;
    while (!log.atEnd()) {
        last = log.readLine();
        ++count;
        for (const QString& secret : {SignKey.mid(1, 32), AuthKey.left(20)})
            ASSERT_FALSE(last.contains(secret.toUtf8())) << secret.toStdString();
    }
    // One line per kept row, and none of them may hold a secret.
    EXPECT_EQ(count, LinkLogModel::DefaultMaxRows);
    const QJsonObject newest = QJsonDocument::fromJson(last).object();
    // The newest row is written whole, its field masked but not cut, both in its summary and in
    // its parsed message.
    EXPECT_TRUE(newest.value(QStringLiteral("summary")).toString().contains(maskedField));
    EXPECT_EQ(newest.value(QStringLiteral("message")).toObject().value(QStringLiteral("orderNo")).toString(),
              maskedField);

    for (const QString& secret : {SignKey.mid(1, 32), AuthKey.left(20)})
        EXPECT_FALSE(html.contains(secret)) << secret.toStdString();
}

// The window is closed while its report of a long log is being written: closing does not wait for the
// report to be finished, and no file of it is left, half-written or whole.
TEST(EvidenceReportWriter, ClosingTheWindowStopsTheReportAndLeavesNoneOfItsFiles) {
    auto window = std::make_unique<TfrmVantrelDeliveryMain>();
    // Fills the window's log to its row limit, each row with a 1000-character order number, so the
    // report is long to write.
    for (int i = 0; i < LinkLogModel::DefaultMaxRows; ++i) {
        window->linkLog().observe(test::LineObservation(
            1, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
            QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B%1-%2","status":true})")
                .arg(i)
                .arg(QString(1000, u'가')),
            i));
    }
    QTemporaryDir dir;
    bool told = false;
    // The callback only records whether it was ever called.
    window->saveEvidenceReport(dir.filePath(QStringLiteral("report.pdf")),
                               [&](const QString&) { told = true; });
    {
        // The window must be destroyed within the watchdog's 60 seconds; if not, the message names
        // the wait.
        const test::Watchdog watchdog(std::chrono::seconds(60),
                                      "The window's thread waited for the evidence report.");
        window.reset();
    }
    // The callback never ran and the folder is empty, so no file of the report remains, whole or
    // partial.
    EXPECT_FALSE(told);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Local times carry their offset from UTC, east and west of it, so a partner abroad can line them up.
TEST(EvidenceReportTimes, LocalTimesNameTheirOffsetFromUtc) {
    struct Zone {
        const char* rules;
        const char* local;
        const char* utc;
    };
    // POSIX TZ rules give the offset west of UTC, so KST-9 is UTC+09:00 and NST3:30 is UTC-03:30.
    // A local time of 15:30:12 is then 06:30:12 and 19:00:12 UTC respectively.
    for (const Zone& zone : {Zone{"KST-9", "2024-05-01 15:30:12 (UTC+09:00)", "2024-05-01T06:30:12Z"},
                             Zone{"NST3:30", "2024-05-01 15:30:12 (UTC-03:30)", "2024-05-01T19:00:12Z"}}) {
        SCOPED_TRACE(zone.rules);
        // The zone stays in force until the end of the loop body, so madeAt below is read as local
        // time in that zone.
        const test::ScopedTimeZone scoped(zone.rules);
        EvidenceRun run = ThisBuildRun();
        run.madeAt = QDateTime(QDate(2024, 5, 1), QTime(15, 30, 12));
        const QString text = BuildEvidenceReport(run)->toPlainText();
        EXPECT_TRUE(text.contains(QString::fromUtf8(zone.local))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(zone.utc)));
    }
}

} // namespace
} // namespace vantrel
