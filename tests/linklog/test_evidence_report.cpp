#include <ostream>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTime>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "tests/linklog/LinkLogFixtures.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/EvidenceReport.h"

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace vantrel {
namespace {

using relay::LinkDirection;
using relay::LinkPassPhrase;

const QString SignKey = QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}");
const QString AuthKey = QStringLiteral("RXZpZGVuY2UtcmVwb3J0LWF1dGhlbnRpY2F0aW9uLWtleS1maXh0dXJlLTAx");

relay::LinkEvent Row(relay::LinkObservation observation) {
    observation.signKey = SignKey;
    observation.authKey = AuthKey;
    return relay::DescribeLink(observation);
}

// A run that passed its first pages and failed on the duplicated order, with enough link log rows
// for several pages of PDF and a message too long for one line.
EvidenceRun FixtureRun() {
    EvidenceRun run = ThisBuildRun();
    run.madeAt = QDateTime(QDate(2024, 5, 1), QTime(15, 30, 12));
    run.port = 8021;
    run.firstHandshake = QDateTime(QDate(2024, 5, 1), QTime(15, 2, 3));
    const QDateTime start(QDate(2024, 5, 1), QTime(15, 1, 0));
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
    run.droppedRows = 17;
    return run;
}

QString PlainText(QString html) {
    return html.remove(QRegularExpression(QStringLiteral("<[^>]*>"))).trimmed();
}

QStringList Headings(const QString& html, const char* tag) {
    QStringList headings;
    const QRegularExpression heading(QStringLiteral("<%1[^>]*>(.*?)</%1>").arg(QLatin1StringView(tag)),
                                     QRegularExpression::DotMatchesEverythingOption);
    for (const auto& match : heading.globalMatch(html))
        headings << PlainText(match.captured(1));
    return headings;
}

class EvidenceReportTest : public ::testing::Test {
protected:
    QByteArray Saved(const QString& name) {
        const QString path = dir.filePath(name);
        if (name.endsWith(u".pdf"))
            SaveEvidencePdf(*report, path);
        else
            SaveEvidenceHtml(*report, path);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    EvidenceRun run = FixtureRun();
    std::unique_ptr<QTextDocument> report = BuildEvidenceReport(run);
    QTemporaryDir dir;
};

TEST_F(EvidenceReportTest, HtmlHoldsEverySectionWithTheRunsFacts) {
    const QString html = QString::fromUtf8(Saved(QStringLiteral("report.html")));
    EXPECT_EQ(Headings(html, "h1"), QStringList{QStringLiteral("VantrelDelivery 인증 상세 보고서")});
    EXPECT_EQ(Headings(html, "h2"),
              (QStringList{QStringLiteral("도구"), QStringLiteral("실행 환경"), QStringLiteral("연결"),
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
    };
    for (const QString& fact : facts)
        EXPECT_TRUE(text.contains(fact)) << fact.toStdString();
    // Local times carry their offset from UTC, signed.
    EXPECT_TRUE(
        text.contains(QRegularExpression(QStringLiteral(R"(2024-05-01 15:30:12 \(UTC[+-]\d\d:\d\d\))"))))
        << text.toStdString();
    EXPECT_FALSE(run.toolVersion.isEmpty());
    EXPECT_FALSE(run.buildCommit.isEmpty());

    for (const QString& secret : {SignKey.mid(1, 32), AuthKey.left(20)})
        EXPECT_FALSE(html.contains(secret)) << secret.toStdString();
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_FALSE(html.contains(QRegularExpression(QStringLiteral(R"re((src|href)\s*=|url\()re"))));
    EXPECT_TRUE(html.contains(QStringLiteral(R"(<meta charset="utf-8")")));
}

TEST_F(EvidenceReportTest, PdfEmbedsAKoreanFontAndRunsOverSeveralPages) {
    const QByteArray pdf = Saved(QStringLiteral("report.pdf"));
    EXPECT_TRUE(pdf.startsWith("%PDF-"));
    EXPECT_TRUE(pdf.trimmed().endsWith("%%EOF"));
    EXPECT_TRUE(pdf.contains("/FontFile2")) << "a TrueType font embedded";
    if (QFontDatabase::hasFamily(QStringLiteral("NanumGothic"))) {
        EXPECT_TRUE(pdf.contains("NanumGothic"));
    }
    EXPECT_GE(pdf.count("/Type /Page\n"), 3);
}

TEST_F(EvidenceReportTest, AnUnwritablePathIsAnError) {
    const QString path = dir.filePath(QStringLiteral("missing/report"));
    EXPECT_THROW(SaveEvidenceHtml(*report, path + QStringLiteral(".html")), Error);
    EXPECT_THROW(SaveEvidencePdf(*report, path + QStringLiteral(".pdf")), Error);
}

// Local times carry their offset from UTC, east and west of it, so a partner abroad can line them up.
TEST(EvidenceReportTimes, LocalTimesNameTheirOffsetFromUtc) {
    struct Zone {
        const char* rules;
        const char* local;
        const char* utc;
    };
    for (const Zone& zone : {Zone{"KST-9", "2024-05-01 15:30:12 (UTC+09:00)", "2024-05-01T06:30:12Z"},
                             Zone{"NST3:30", "2024-05-01 15:30:12 (UTC-03:30)", "2024-05-01T19:00:12Z"}}) {
        SCOPED_TRACE(zone.rules);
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
