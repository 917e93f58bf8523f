#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdint>
#include <optional>

#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "Commons/Helpers.h"
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "peer/RelayPeer.h"
#include "platform/PortOwner.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "tests/linklog/LinkLogFixtures.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/CertifiedProgram.h"
#include "VantrelDeliveryMain/EvidenceReport.h"
#include "VantrelDeliveryMain/LinkLogFile.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "tests/support/Reactions.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Known pass phrases, so the test can look for them in everything the log puts out. Both ends of the
// link read them on first use, which comes after this.
class PlantedPhrases final : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("VANTREL_RELAY_PHRASE_PREFIX", "PlantedPrefix-7c1e");
        qputenv("VANTREL_RELAY_PHRASE_WORD", "PlantedWord-93aa");
        qputenv("VANTREL_AUTH_KEY_PHRASE", "Pl4nt!AK");
    }
};
[[maybe_unused]] const auto* const planted = ::testing::AddGlobalTestEnvironment(new PlantedPhrases);

const QString AuthKey = QStringLiteral("UGxhbnRlZC1hdXRoZW50aWNhdGlvbi1rZXktZm9yLWxpbmstbG9nLXRlc3Q=");

using test::NoReactions;

// A relay on loopback whose link feeds the log, and the log's window, shown offscreen. This thread is
// the window's.
class LinkLogWindowTest : public ::testing::Test {
protected:
    explicit LinkLogWindowTest(qsizetype maxRows = LinkLogModel::DefaultMaxRows)
        : log(nullptr, maxRows)
        , window(log) {
        server.setPort(0);
        server.authKey().set(AuthKey);
        server.setLinkObserver(&log);
        server.open();
        window.setErrorReporter([this](const QString& message) { errors << message; });
        window.resize(700, 420);
        window.show();
    }
    ~LinkLogWindowTest() override { server.close(); }

    template <typename W> W* widget(const char* name) {
        auto* found = window.findChild<W*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    QTableView* table() { return widget<QTableView>("tvLog"); }
    int shownRows() { return table()->model()->rowCount(); }

    QString Handshake(peer::RelayPeer& peer) {
        peer.sendHandshake({AuthKey});
        EXPECT_TRUE(test::WaitFor([&] { return peer.hasReply(); }));
        peer.takeReply();
        EXPECT_TRUE(test::WaitFor([&] { return server.IsAuthenticated(); }));
        return peer.signKey();
    }

    void Push(const QString& orderNo) {
        server.BroadcastMessage(
            QStringLiteral(
                R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY","orderNo":"%1"}})")
                .arg(orderNo));
    }

    NoReactions reactions;
    QObject context;
    relay::QtUiPoster poster{&context};
    relay::RelayServer server{poster};
    relay::RelayProtocol protocol{server, reactions};
    LinkLogModel log;
    LinkLogWindow window;
    QStringList errors;
};

// The connection row and the run's record name the program this machine finds behind each
// connection, whatever the partner calls it, and a name the partner made up is flagged and made safe.
TEST_F(LinkLogWindowTest, EachConnectionNamesTheProgramTheSystemFindsBehindIt) {
    struct Case {
        const char* name;
        QString exeFileName;
        QString reported; // as the record keeps it
        bool differs;
    };
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const Case cases[] = {
        {"its own file name", self, self, false},
        {"another name", QStringLiteral("Partner.exe"), QStringLiteral("Partner.exe"), true},
        {"hostile", QStringLiteral("\x1B]0;%1\u202E.exe").arg(AuthKey),
         QStringLiteral("\\u001B]0;«인증 키»\\u202E.exe"), true},
    };
    QFile image(QCoreApplication::applicationFilePath());
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    const QString sha256 =
        QString::fromLatin1(QCryptographicHash::hash(image.readAll(), QCryptographicHash::Sha256).toHex());
    server.secrets().addAuthKey(AuthKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer::RelayPeer peer;
        peer.connect(server.port());
        peer.sendHandshake({AuthKey, std::nullopt, c.exeFileName});
        ASSERT_TRUE(test::WaitFor([&] { return peer.hasReply(); }));
        std::optional<CertifiedProgram> found;
        ASSERT_TRUE(test::WaitFor([&] {
            log.flush();
            const std::vector<CertifiedProgram> programs = log.programs();
            if (!programs.empty() && programs.back().signedIn && log.programsPending() == 0)
                found = programs.back();
            return found.has_value();
        }));
        EXPECT_EQ(found->reportedName, c.reported);
        if (found->path.isEmpty()) {
            // Wine's socket table names no owner: the record says why instead.
            EXPECT_FALSE(found->unknown.isEmpty());
            EXPECT_FALSE(found->nameDiffers());
        } else {
            EXPECT_EQ(QFileInfo(found->path).canonicalFilePath(),
                      QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
            EXPECT_EQ(found->pid, platform::CurrentProcessId());
            EXPECT_EQ(found->sha256, sha256);
            EXPECT_TRUE(found->unknown.isEmpty()) << found->unknown.toStdString();
            EXPECT_EQ(found->nameDiffers(), c.differs);
        }
        const std::deque<LinkEvent> rows = log.events();
        const auto row = std::ranges::find_if(rows, [&](const LinkEvent& event) {
            return event.kind == relay::LinkEventKind::Connected && event.connection == found->connection;
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->summary, QStringLiteral("연결됨 · ") + found->describe());
        EXPECT_FALSE(row->summary.contains(AuthKey));
        EXPECT_FALSE(row->summary.contains(QChar(0x1B)));

        peer.close(); // its end forgets the sign key, so the next handshake is a first one again
        ASSERT_TRUE(test::WaitFor([&] { return !server.IsAuthenticated(); }));
    }
}

// The order filtered for is no hexadecimal text: the sign key's row shows its last four hexadecimal
// digits, which hold "B7" in about one run in eighty, and the program's SHA-256 would hold it in every run
// of some builds.
TEST_F(LinkLogWindowTest, FilterAndDetailPaneOnALiveLink) {
    peer::RelayPeer peer;
    peer.connect(server.port());
    Handshake(peer);
    Push(QStringLiteral("K7"));
    Push(QStringLiteral("C8"));
    peer.sendNewDeliveryVerdict(QStringLiteral("K7"), true);
    peer.sendPing();
    ASSERT_TRUE(test::WaitFor([&] { return peer.hasReply(); }));
    // listener opened, connected, handshake and its reply, two pushes, verdict, ping and its reply
    ASSERT_TRUE(test::WaitFor([&] { return shownRows() == 9; })) << shownRows();

    auto* connections = widget<QComboBox>("cbConnection");
    ASSERT_EQ(connections->count(), 2);
    EXPECT_EQ(connections->itemText(1), QStringLiteral("#1"));

    QTest::keyClicks(widget<QLineEdit>("edFilter"), QStringLiteral("k7"));
    EXPECT_EQ(shownRows(), 2) << "the push and the verdict";
    QTest::keyClick(widget<QComboBox>("cbDirection"), Qt::Key_Down); // → 파트너
    QTest::keyClick(widget<QComboBox>("cbDirection"), Qt::Key_Down); // ← 파트너
    ASSERT_EQ(shownRows(), 1);

    const QRect cell = table()->visualRect(table()->model()->index(0, 0));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, cell.center());
    const QString detail = widget<QPlainTextEdit>("mmDetail")->toPlainText();
    const LinkEvent& verdict = log.at(6);
    ASSERT_EQ(verdict.code, QStringLiteral("RC_RTN_NEW_DELIVERY"));
    EXPECT_EQ(detail, QStringLiteral("주문 K7: 접수(true)\n봉인된 줄 길이: %1바이트\n\n{\n"
                                     "  \"requestCode\": \"RC_RTN_NEW_DELIVERY\",\n"
                                     "  \"orderNo\": \"K7\",\n"
                                     "  \"status\": true\n}")
                          .arg(verdict.lineLength));

    widget<QLineEdit>("edFilter")->clear();
    QTest::keyClick(widget<QComboBox>("cbDirection"), Qt::Key_Home);
    EXPECT_EQ(shownRows(), 9);
}

// What the view would widen a column to for the rows it shows: no column but the summary may need more
// than it has, in whatever font and scale the window is shown.
TEST_F(LinkLogWindowTest, EveryColumnButTheSummaryShowsItsWidestTextsWhole) {
    using relay::LinkDirection;
    using relay::LinkPassPhrase;
    log.observe(
        test::LineObservation(12, LinkDirection::FromPartner, LinkPassPhrase::SignKey,
                              QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"B7"})")));
    log.observe(test::LineObservation(12, LinkDirection::ToPartner, LinkPassPhrase::Host,
                                      QStringLiteral(R"({"rspCode":"401","rspMsg":"Unknown Sign Key"})")));
    log.observe(test::LineObservation(12, LinkDirection::FromPartner, LinkPassPhrase::Empty,
                                      QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY"})")));
    log.observe(test::EventObservation(12, relay::LinkEventKind::Disconnected));
    ASSERT_TRUE(test::WaitFor([&] { return shownRows() >= 4; }));
    QCoreApplication::processEvents();

    const QAbstractItemView* view = table();
    for (int column = 0; column < LinkLogModel::ColSummary; ++column)
        EXPECT_LE(view->sizeHintForColumn(column), table()->columnWidth(column))
            << table()->model()->headerData(column, Qt::Horizontal).toString().toStdString();
}

TEST_F(LinkLogWindowTest, SavesInTheFormatTheNameAsksFor) {
    peer::RelayPeer peer;
    peer.connect(server.port());
    Handshake(peer);
    ASSERT_TRUE(test::WaitFor([&] { return shownRows() == 4; }));

    QTemporaryDir dir;
    QString chosen;
    window.setSaveFileChooser([&](const QString&) { return chosen; });
    auto* save = widget<QPushButton>("btnSaveLog");
    for (const char* name : {"log.jsonl", "log.txt"}) {
        SCOPED_TRACE(name);
        chosen = dir.filePath(QString::fromLatin1(name));
        QTest::mouseClick(save, Qt::LeftButton);
        QFile file(chosen);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const auto format = LinkLogFormatFor(chosen);
        EXPECT_EQ(file.readAll(), format == LinkLogFormat::JsonLines ? LinkLogJsonLines(log.events(), 0)
                                                                     : LinkLogText(log.events(), 0));
    }
    chosen = dir.filePath(QStringLiteral("missing/log.txt"));
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Cannot create file"))) << errors[0].toStdString();
    chosen.clear(); // cancelled
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(errors.size(), 1);
}

// Everything the log shows or writes, for a session in which keys went over the link and a partner
// echoed one back: no key, sign key or pass phrase in any of it.
TEST_F(LinkLogWindowTest, NoSecretReachesAnyRowOrFile) {
    QStringList signKeys;
    peer::RelayPeer first;
    first.connect(server.port());
    signKeys << Handshake(first);
    signKeys << Handshake(first); // renewed under the first
    Push(QStringLiteral("B7"));
    first.sendOrderCompleted(signKeys.last()); // a partner that echoes its sign key
    first.sendJson(
        *commons::ParseJson(QStringLiteral(R"({"requestCode":"RC_PING","memo":"%1"})").arg(AuthKey)));
    ASSERT_TRUE(test::WaitFor([&] { return first.hasReply(); }));
    first.close();
    // Without a sign key held, the next client's handshakes reach the key and clock checks.
    ASSERT_TRUE(test::WaitFor([&] { return !server.IsAuthenticated(); }));
    peer::RelayPeer second;
    second.connect(server.port());
    second.sendHandshake({AuthKey.toLower()});
    second.sendHandshake({AuthKey, QStringLiteral("2001-01-01T00:00:00Z")});
    second.sendLine("QUJD");
    ASSERT_TRUE(test::WaitFor([&] {
        log.flush();
        const LinkEvent* last = log.rowCount() > 0 ? &log.at(log.rowCount() - 1) : nullptr;
        return last && last->connection == 2 && last->kind == relay::LinkEventKind::Disconnected;
    }));

    QStringList outputs;
    for (int row = 0; row < log.rowCount(); ++row) {
        for (int column = 0; column < log.columnCount(); ++column) {
            for (const int role : {Qt::DisplayRole, Qt::ToolTipRole})
                outputs << log.data(log.index(row, column), role).toString();
        }
        outputs << LinkDetailText(log.at(row));
    }
    outputs << QString::fromUtf8(LinkLogJsonLines(log.events(), 0))
            << QString::fromUtf8(LinkLogText(log.events(), 0));
    EvidenceRun run = ThisBuildRun();
    run.linkLog = log.events();
    const auto report = BuildEvidenceReport(run);
    outputs << report->toHtml() << report->toPlainText();

    QStringList secrets{AuthKey,
                        AuthKey.left(16),
                        AuthKey.mid(20, 16),
                        commons::HostPassPhrase(),
                        QStringLiteral("PlantedPrefix-7c1e"),
                        QStringLiteral("PlantedWord-93aa"),
                        QStringLiteral("Pl4nt!AK")};
    for (const QString& signKey : signKeys) {
        ASSERT_EQ(signKey.size(), 38);
        secrets << signKey << signKey.mid(1, 8) << signKey.mid(25, 8); // all but the last four digits
    }
    for (const QString& output : outputs) {
        for (const QString& secret : secrets)
            ASSERT_FALSE(output.contains(secret, Qt::CaseInsensitive)) << output.toStdString();
    }
    // The masked forms are there instead.
    const QString all = outputs.join(u'\n');
    EXPECT_TRUE(all.contains(commons::MaskSignKey(signKeys.last())));
    EXPECT_TRUE(all.contains(QStringLiteral("인증 키 일치")));
    EXPECT_TRUE(all.contains(QStringLiteral("인증 키 불일치")));
    EXPECT_TRUE(all.contains(QStringLiteral("«인증 키»")));
}

class BoundedLinkLogWindowTest : public LinkLogWindowTest {
protected:
    BoundedLinkLogWindowTest()
        : LinkLogWindowTest(200) {}

    // Rows as the relay would hand them over, from another thread's point of view.
    void Feed(int count) {
        log.flush();
        const int before = log.rowCount() + static_cast<int>(log.droppedRows());
        for (int i = 0; i < count; ++i)
            log.observe(test::EventObservation(1, relay::LinkEventKind::Connected, before + i));
        ASSERT_TRUE(test::WaitFor([&] { return log.rowCount() + log.droppedRows() == before + count; }));
        QCoreApplication::processEvents();
    }

    QScrollBar* bar() { return table()->verticalScrollBar(); }
};

TEST_F(BoundedLinkLogWindowTest, FollowsTheNewestRowUnlessScrolledAway) {
    Feed(150); // the listener's row came first
    ASSERT_GT(bar()->maximum(), 0);
    EXPECT_EQ(bar()->value(), bar()->maximum());
    EXPECT_FALSE(widget<QLabel>("lbDropped")->isVisible());

    QTest::keyClick(table(), Qt::Key_Home, Qt::ControlModifier);
    ASSERT_EQ(bar()->value(), 0);
    Feed(100); // beyond the bound: the oldest rows go
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(log.rowCount(), 200);
    auto* dropped = widget<QLabel>("lbDropped");
    EXPECT_TRUE(dropped->isVisible());
    EXPECT_EQ(dropped->text(), QStringLiteral("보관 한도 200행을 넘어 가장 오래된 51행을 버렸습니다."));

    QTest::keyClick(table(), Qt::Key_End, Qt::ControlModifier);
    Feed(30);
    EXPECT_EQ(bar()->value(), bar()->maximum());
    const QModelIndex last = table()->model()->index(table()->model()->rowCount() - 1, 0);
    EXPECT_TRUE(table()->viewport()->rect().contains(table()->visualRect(last).center()));
}

} // namespace
} // namespace vantrel
