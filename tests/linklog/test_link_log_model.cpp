/*
 * Tests LinkLogModel, which takes observations from any thread through observe and turns them into
 * rows on its own thread, either when that thread handles events or on an explicit flush. It keeps
 * only the newest maxRows rows and counts the ones it dropped. Also tested are the LinkLogFilter
 * proxy over the model, saving rows as JSON lines or tab-separated text through SaveLinkLog and
 * LinkLogFormatFor, and CertifiedProgram::nameDiffers. The fixture helpers stamp each observation
 * at test::FixtureUtcMs plus an offset in ms, which lets the tests recover an observation's number
 * from its row.
 */
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "tests/linklog/LinkLogFixtures.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/CertifiedProgram.h"
#include "VantrelDeliveryMain/LinkLogFile.h"
#include "VantrelDeliveryMain/LinkLogModel.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using relay::LinkDirection;
using relay::LinkEventKind;
using relay::LinkPassPhrase;
using test::EventObservation;
using test::LineObservation;

// The n-th connection event, told apart by its time.
relay::LinkObservation Numbered(int n) {
    // Connection numbers cycle through 1 to 3, and n becomes the ms offset, so n = 4 gives
    // connection 2 at FixtureUtcMs + 4.
    return EventObservation(1 + n % 3, LinkEventKind::Connected, n);
}

// Recovers the n passed to Numbered, or the offset given to a fixture helper.
qint64 NumberOf(const LinkEvent& event) {
    return event.utcMs - test::FixtureUtcMs;
}

// Observations become rows on the model's thread; this thread stands in for the window's.
bool WaitForRows(const LinkLogModel& log, int rows) {
    // Returns false if the rows have not appeared within 30 seconds.
    return test::WaitFor([&] { return log.rowCount() >= rows; }, 30s);
}

// Only the file name counts: a partner may report a bare name or a whole path, with either separator.
// Letter case counts where the file system's does.
TEST(CertifiedProgram, NameDiffersComparesTheFileNameAsTheSystemDoes) {
    struct Case {
        const char* reported;
        bool differs;
    };
#ifdef Q_OS_WIN
    // File names on Windows ignore letter case, so "orderdesk.EXE" matches only there.
    constexpr bool CaseCounts = false;
#else
    constexpr bool CaseCounts = true;
#endif
    // Either separator is stripped from the reported path, but a missing extension still differs.
    const Case cases[] = {
        {"", false}, // no handshake named it
        {"OrderDesk.exe", false},
        {"C:\\Program Files\\Partner\\OrderDesk.exe", false},
        {"/opt/partner/OrderDesk.exe", false},
        {"orderdesk.EXE", CaseCounts},
        {"OrderDesk", true},
        {"Other.exe", true},
    };
    // The certified path's directory, with its drive letter, plays no part in the comparison; only
    // "OrderDesk.exe" is compared.
    CertifiedProgram program;
    program.path = QStringLiteral("D:/builds/OrderDesk.exe");
    for (const Case& c : cases) {
        program.reportedName = QString::fromUtf8(c.reported);
        EXPECT_EQ(program.nameDiffers(), c.differs) << c.reported;
    }
    program.path.clear(); // the system named no file: nothing to compare with
    program.reportedName = QStringLiteral("Other.exe");
    EXPECT_FALSE(program.nameDiffers());
}

// Two threads each observe 3000 rows while this thread runs no event loop.
TEST(LinkLogModel, ConnectionThreadsNeverWaitForTheWindowThread) {
    LinkLogModel log;
    constexpr int PerThread = 3000;
    // This thread handles no event while the two threads hand their rows over: a hand-off that waited
    // for it would never finish.
    auto feed = [&log](int first) {
        for (int i = 0; i < PerThread; ++i)
            log.observe(Numbered(first + i));
    };
    auto a = std::async(std::launch::async, feed, 0);
    auto b = std::async(std::launch::async, feed, PerThread);
    ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
    // observe adds no row on the calling thread; the rows appear only once this thread handles
    // events.
    EXPECT_EQ(log.rowCount(), 0);

    // 6000 rows in all; WaitForRows lets this thread handle events so the pending rows arrive.
    ASSERT_TRUE(WaitForRows(log, 2 * PerThread));
    EXPECT_EQ(log.rowCount(), 2 * PerThread);
    // Each thread's rows keep the order in which it handed them over.
    qint64 lastA = -1;
    qint64 lastB = -1;
    for (const LinkEvent& event : log.events()) {
        // Thread a numbered its rows from 0 to 2999 and thread b from 3000 to 5999. Only the order
        // within each thread is checked, not how the two interleave.
        qint64& last = NumberOf(event) < PerThread ? lastA : lastB;
        EXPECT_GT(NumberOf(event), last);
        last = NumberOf(event);
    }
}

TEST(LinkLogModel, KeepsTheNewestRowsAndCountsTheDropped) {
    struct Case {
        const char* name;
        qsizetype maxRows;
        QList<int> batches; // observations handed over before each flush
        qint64 dropped;
    };
    // Dropped equals handed minus bound. With a bound of 100, 60+60+30=150 drops 50 and 30+250=280
    // drops 180; 15000+5005=20005 dropping 5 means the default bound is expected to be 20000.
    const Case cases[] = {
        {"within the bound", 100, {40, 60}, 0},
        {"oldest rows go first", 100, {60, 60, 30}, 50},
        {"a batch beyond the bound", 100, {30, 250}, 180},
        {"the program's bound", LinkLogModel::DefaultMaxRows, {15000, 5005}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the row bound; the parent is null.
        LinkLogModel log(nullptr, c.maxRows);
        QSignalSpy droppedSignal(&log, &LinkLogModel::droppedRowsChanged);
        int handed = 0;
        for (const int batch : c.batches) {
            for (int i = 0; i < batch; ++i)
                log.observe(Numbered(handed++));
            // flush turns the pending observations into rows at once on this thread, so no event
            // loop is needed.
            log.flush();
        }
        // The bound can be above what was handed over, as in the first case.
        const int kept = static_cast<int>(std::min<qsizetype>(handed, c.maxRows));
        EXPECT_EQ(log.rowCount(), kept);
        EXPECT_EQ(log.droppedRows(), c.dropped);
        // The oldest kept row is the first one not dropped: with 150 handed and 100 kept, that is
        // number 50.
        EXPECT_EQ(NumberOf(log.at(0)), handed - kept);
        EXPECT_EQ(NumberOf(log.at(kept - 1)), handed - 1);
        // The signal carries the running dropped total and is expected not to fire when nothing
        // was dropped.
        if (c.dropped > 0) {
            ASSERT_FALSE(droppedSignal.isEmpty());
            EXPECT_EQ(droppedSignal.last().at(0).toLongLong(), c.dropped);
        } else {
            EXPECT_TRUE(droppedSignal.isEmpty());
        }
    }
}

TEST(LinkLogModel, ShowsEachColumnAndAnnouncesNewConnections) {
    LinkLogModel log;
    QSignalSpy seen(&log, &LinkLogModel::connectionSeen);
    // The listener uses connection 0, which the connection column shows as empty.
    log.observe(EventObservation(0, LinkEventKind::ListenerOpened));
    log.observe(EventObservation(1, LinkEventKind::Connected));
    log.observe(LineObservation(
        1, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
        QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B7","status":"yes"})")));
    log.observe(EventObservation(2, LinkEventKind::Connected));
    log.observe(EventObservation(1, LinkEventKind::Disconnected));
    log.flush();

    ASSERT_EQ(log.rowCount(), 5);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(test::FixtureUtcMs);
    // Expected cells for row 2, the partner's request with its invalid status, one per column in
    // column order.
    const QStringList verdict{local.toString(u"hh:mm:ss.zzz"),
                              QStringLiteral("#1"),
                              QStringLiteral("← 파트너"),
                              QStringLiteral("서명 키"),
                              QStringLiteral("RC_RTN_NEW_DELIVERY"),
                              QStringLiteral("주문 B7: status 'yes'는 참/거짓 값이 아님")};
    for (int column = 0; column < LinkLogModel::ColumnCount; ++column) {
        SCOPED_TRACE(column);
        EXPECT_EQ(log.data(log.index(2, column)).toString(), verdict.at(column));
    }
    // A row with a fault gets a foreground colour and a plain connection row gets none.
    EXPECT_TRUE(log.data(log.index(2, 0), Qt::ForegroundRole).isValid()) << "a faulty line stands out";
    EXPECT_FALSE(log.data(log.index(1, 0), Qt::ForegroundRole).isValid());
    EXPECT_EQ(log.data(log.index(0, LinkLogModel::ColConnection)).toString(), QString()) << "the listener";
    EXPECT_EQ(log.headerData(LinkLogModel::ColPassPhrase, Qt::Horizontal).toString(),
              QStringLiteral("암호 문구"));
    // connectionSeen fired once for each Connected observation, with its number, and not for the
    // listener or the disconnection.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.at(0).at(0).toInt(), 1);
    EXPECT_EQ(seen.at(1).at(0).toInt(), 2);
}

TEST(LinkLogFilter, NarrowsByTextConnectionAndDirection) {
    LinkLogModel log;
    const QString push = QStringLiteral(
        R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY","orderNo":"B7","address":"역삼동"}})");
    // The trailing numbers are the source rows the filter cases list.
    log.observe(EventObservation(1, LinkEventKind::Connected));                               // 0
    log.observe(LineObservation(1, LinkDirection::ToPartner, LinkPassPhrase::SignKey, push)); // 1
    log.observe(LineObservation(
        1, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
        QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B7","status":1})")));
    // The last argument shifts the time by 1000 ms, so only rows 3 and 4 share the later time.
    log.observe(LineObservation(2, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
                                QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"c9"})"),
                                1000));
    log.observe(EventObservation(2, LinkEventKind::Disconnected, 1000)); // 4
    log.flush();
    LinkLogFilter filter(&log);

    struct Case {
        const char* name;
        QString text;
        int connection;
        std::optional<LinkDirection> direction;
        QList<int> rows;
    };
    // The text is trimmed and matched regardless of case, including inside the message JSON ("역삼동"
    // appears only in row 1's message). Connection 0 and a nullopt direction match anything, and
    // the set criteria must all match together. The time case matches by LinkTimeText of the
    // shifted time.
    const Case cases[] = {
        {"nothing set", QString(), 0, std::nullopt, {0, 1, 2, 3, 4}},
        {"order number in any letter case", QStringLiteral(" b7 "), 0, std::nullopt, {1, 2}},
        {"inside the message only", QStringLiteral("역삼동"), 0, std::nullopt, {1}},
        {"request code", QStringLiteral("RC_SET_ORDER"), 0, std::nullopt, {3}},
        {"connection", QString(), 2, std::nullopt, {3, 4}},
        {"direction", QString(), 0, LinkDirection::FromPartner, {2, 3}},
        {"events", QString(), 0, LinkDirection::Event, {0, 4}},
        {"all three", QStringLiteral("B7"), 1, LinkDirection::ToPartner, {1}},
        {"time", LinkTimeText(test::FixtureUtcMs + 1000), 0, std::nullopt, {3, 4}},
        {"no match", QStringLiteral("B8"), 0, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filter.setText(c.text);
        filter.setConnection(c.connection);
        filter.setDirection(c.direction);
        QList<int> rows;
        // Filter rows are mapped back to source rows so that each case names rows of the model.
        for (int row = 0; row < filter.rowCount(); ++row)
            rows << filter.mapToSource(filter.index(row, 0)).row();
        EXPECT_EQ(rows, c.rows);
    }
}

// Three rows: the listener opening, a handshake response at +1234 ms that holds the full sign key,
// and a request at +2000 ms whose orderNo contains a control character and a tab, written as JSON
// escapes.
class LinkLogFileTest : public ::testing::Test {
protected:
    LinkLogFileTest() {
        log.observe(EventObservation(0, LinkEventKind::ListenerOpened));
        log.observe(LineObservation(
            3, LinkDirection::ToPartner, LinkPassPhrase::Host,
            QStringLiteral(
                R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}"}})"),
            1234));
        log.observe(LineObservation(
            3, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
            QStringLiteral("{\"requestCode\":\"RC_SET_ORDER_COMPLETED\",\"orderNo\":\"가\\u0001\\t\"}"),
            2000));
        // The rows must exist before any test saves them, and observe alone does not add them.
        log.flush();
    }

    // The file name's extension picks the format; 7 is passed as the dropped count that the header
    // reports.
    QByteArray Saved(const QString& name) {
        const QString path = dir.filePath(name);
        SaveLinkLog(path, LinkLogFormatFor(path), log.events(), 7);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    LinkLogModel log;
    QTemporaryDir dir;
};

// The file ends in LF, so splitting gives the header, three rows and a final empty piece.
TEST_F(LinkLogFileTest, JsonLinesHoldOneObjectPerRowAndTheDroppedCount) {
    const QList<QByteArray> lines = Saved(QStringLiteral("log.jsonl")).split('\n');
    ASSERT_EQ(lines.size(), 5) << "header, three rows and the empty text after the last LF";
    EXPECT_TRUE(lines.last().isEmpty());
    // Keys come out in alphabetical order, and the header holds only the dropped count.
    EXPECT_EQ(lines[0], QByteArray(R"({"count":7,"kind":"dropped"})"));

    std::vector<QJsonObject> objects;
    for (int i = 1; i <= 3; ++i) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        objects.push_back(document.object());
    }
    // The listener row has no connection, code or message keys, and its time is written in UTC
    // with milliseconds and a "Z".
    EXPECT_EQ(
        QString::fromUtf8(lines[1]),
        QStringLiteral(R"j({"direction":"event","kind":"listenerOpened","summary":"리스너 열림 (포트 0)",)j"
                       R"j("time":"2023-11-14T22:13:20.000Z"})j"));
    const QJsonObject accepted = objects[1];
    EXPECT_EQ(accepted.value("time").toString(), QStringLiteral("2023-11-14T22:13:21.234Z"));
    EXPECT_EQ(accepted.value("connection").toInt(), 3);
    EXPECT_EQ(accepted.value("direction").toString(), QStringLiteral("toPartner"));
    EXPECT_EQ(accepted.value("passPhrase").toString(), QStringLiteral("host"));
    EXPECT_EQ(accepted.value("kind").toString(), QStringLiteral("message"));
    EXPECT_EQ(accepted.value("code").toString(), QStringLiteral("200 OK"));
    // The length saved is the one in the row, whatever its value.
    EXPECT_EQ(accepted.value("lineLength").toInt(), log.at(1).lineLength);
    // The message is saved as a nested object, not a string, with the sign key already masked.
    EXPECT_EQ(
        accepted.value("message").toObject(),
        QJsonObject({{"rspCode", "200"}, {"rspMsg", "OK"}, {"data", QJsonObject({{"signKey", "…9E87"}})}}));
    // Control characters in a partner's text are escaped, so every line reads as strict JSON.
    EXPECT_EQ(objects[2].value("message").toObject().value("orderNo").toString(),
              QStringLiteral("가\u0001\t"));
    // The tab from the orderNo appears in the file only as an escape.
    EXPECT_FALSE(lines[3].contains('\t'));
}

// A heading line gives the row count and the dropped count; each row becomes 8 tab-separated
// columns.
TEST_F(LinkLogFileTest, TextHasAHeadingAndOneTabSeparatedLinePerRow) {
    const QStringList lines = QString::fromUtf8(Saved(QStringLiteral("log.txt"))).split(u'\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("# 연결 로그: 3행, 앞선 7행은 보관 한도를 넘어 버려짐"));
    const QStringList columns = lines[2].split(u'\t');
    ASSERT_EQ(columns.size(), 8);
    // The text format writes local time with the date, unlike the model's time-only column.
    EXPECT_EQ(columns[0],
              QDateTime::fromMSecsSinceEpoch(test::FixtureUtcMs + 1234).toString(u"yyyy-MM-dd hh:mm:ss.zzz"));
    EXPECT_EQ(columns.mid(1, 5),
              (QStringList{QStringLiteral("#3"), QStringLiteral("→ 파트너"), QStringLiteral("호스트"),
                           QStringLiteral("200 OK"), QStringLiteral("핸드셰이크 수락: 서명 키 …9E87")}));
    // The length column is the byte count followed by "바이트".
    EXPECT_EQ(columns[6], QStringLiteral("%1바이트").arg(log.at(1).lineLength));
    EXPECT_EQ(columns[7], QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"…9E87"}})"));
    // The tab inside the third row's message is escaped, so the line still splits into 8 columns.
    EXPECT_EQ(lines[3].split(u'\t').size(), 8) << "a tab inside a message does not split it";
}

// The extension is matched regardless of case; .jsonl and .json give JSON lines and anything else
// gives text. Saving into a directory that does not exist throws Error.
TEST_F(LinkLogFileTest, TheNamePicksTheFormatAndAnUnwritablePathIsAnError) {
    EXPECT_EQ(LinkLogFormatFor(QStringLiteral("a/b.JSONL")), LinkLogFormat::JsonLines);
    EXPECT_EQ(LinkLogFormatFor(QStringLiteral("a/b.json")), LinkLogFormat::JsonLines);
    EXPECT_EQ(LinkLogFormatFor(QStringLiteral("a/b.log")), LinkLogFormat::Text);
    EXPECT_THROW(
        SaveLinkLog(dir.filePath(QStringLiteral("missing/log.txt")), LinkLogFormat::Text, log.events(), 0),
        Error);
}

} // namespace
} // namespace vantrel
