/*
 * Runs a fixed table of environment checks for the delivery relay program and turns each into a
 * named result with a status, a one-line detail and advice. Each check is a free function that
 * returns a Finding. Run calls it, turns any std::exception into a failure, escapes the detail,
 * and picks the entry's warning or failure advice by status. RunSelfTest walks the table in order,
 * RunSelfTestCheck runs one check by name, and SelfTestLine, SelfTestJson and AnyCheckFailed
 * present the results. Several checks act on the machine: the port checks bind and close
 * listeners, the publishing check writes the stored relay port and puts the old value back, and
 * the result-folder check creates and removes a file.
 */
#include "VantrelDeliveryMain/SelfTest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonObject>
#include <QRawFont>
#include <QSet>
#include <QTemporaryFile>
#include <QTimeZone>

#include "Commons/Secrets.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/PortOwner.h"
#include "platform/SettingsStore.h"
#include "platform/Socket.h"
#include "relay/RelayServer.h"
#include "VantrelDeliveryMain/SampleData.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a check found; the advice comes from its entry in the table.
struct Finding {
    // Defaults to ok; CheckPublishing starts from a default Finding and assigns it on every branch
    // before using it.
    CheckStatus status = CheckStatus::ok;
    QString detail;
};

// The three levels decide which advice column of CheckTable the result gets: none for ok,
// warningAdvice or failureAdvice otherwise.
Finding Ok(QString detail) {
    return {CheckStatus::ok, std::move(detail)};
}
Finding Warning(QString detail) {
    return {CheckStatus::warning, std::move(detail)};
}
Finding Failure(QString detail) {
    return {CheckStatus::failure, std::move(detail)};
}

// --- Ports -------------------------------------------------------------------------------------

// "8020-8023, 8025"
QString PortRanges(const std::vector<std::uint16_t>& ports) {
    // Expects ascending ports, as both callers push them in increasing order; a run ends as soon
    // as the next port is not one more than the current one. Example: {8020, 8021, 8022, 8025}
    // gives first=0, last=2, so "8020-8022", then first=3, so "8025". An empty vector gives an
    // empty string.
    QStringList ranges;
    for (std::size_t first = 0; first < ports.size();) {
        std::size_t last = first;
        while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1)
            ++last;
        ranges << (first == last ? QString::number(ports[first])
                                 : QStringLiteral("%1-%2").arg(ports[first]).arg(ports[last]));
        first = last + 1;
    }
    return ranges.join(QStringLiteral(", "));
}

// By its executable's name, or the process's name where the path is closed to us.
bool IsThisProgram(const platform::TcpSocketOwner& owner) {
    // Runs on the self-test's worker thread.
    const QString ours = QFileInfo(platform::CurrentExecutablePath()).fileName();
    // An empty executable path falls back to the process name; an empty result never matches, so a
    // holder with neither field is never taken for this program. The comparison ignores case.
    const QString theirs = owner.executable.isEmpty() ? owner.name : QFileInfo(owner.executable).fileName();
    return !theirs.isEmpty() && theirs.compare(ours, Qt::CaseInsensitive) == 0;
}

QString HolderText(const platform::TcpSocketOwner& owner) {
    using platform::OwnerGap;
    // This process is named before the gap cases, so sockets held by the running program read as
    // this program whatever gap the lookup reported.
    if (owner.pid == platform::CurrentProcessId())
        return QStringLiteral("이 프로그램 (pid %1)").arg(*owner.pid);
    const QString pid = owner.pid ? QStringLiteral("pid %1").arg(*owner.pid) : QString();
    switch (owner.gap) {
    case OwnerGap::None:
        return pid + u' ' + owner.executable;
    case OwnerGap::NoAccess:
        // simplified() collapses the spaces left when pid or name is empty, e.g. an empty pid
        // gives " name (...)", which becomes "name (...)".
        return QStringLiteral("%1 %2 (경로를 볼 권한 없음)").arg(pid, owner.name).simplified();
    case OwnerGap::SystemProcess:
        return QStringLiteral("%1 %2 (시스템)").arg(pid, owner.name).simplified();
    case OwnerGap::NotVisible:
        break;
    }
    // NotVisible breaks out to here, as does any gap value the switch does not list.
    return QStringLiteral("다른 사용자의 프로그램 (이 사용자에게 보이지 않음)");
}

// The port's holders: its listeners, or whatever holds it when nothing listens.
QString HoldersText(std::uint16_t port, bool& otherCopy) {
    std::vector<platform::TcpSocketOwner> owners;
    try {
        owners = platform::TcpPortOwners(port);
    } catch (const Error& error) {
        // A failed lookup becomes the holder text itself, so CheckPorts groups such ports under
        // that message instead of the check failing.
        return QStringLiteral("누가 쓰는지 알 수 없음 (%1)").arg(error.message());
    }
    // When any socket on the port listens, only listeners are reported; when none listens, every
    // socket found is reported.
    const bool anyListening = std::ranges::any_of(owners, [](const auto& owner) { return owner.listening; });
    QStringList holders;
    for (const platform::TcpSocketOwner& owner : owners) {
        if (anyListening && !owner.listening)
            continue;
        // A holder that is another process running the same executable is another copy. The flag
        // is an out-parameter shared by all ports of one CheckPorts call; it is only ever set,
        // never cleared.
        if (owner.pid != platform::CurrentProcessId() && IsThisProgram(owner))
            otherCopy = true;
        const QString text = HolderText(owner);
        // Several sockets of one process give the same text; keeping only the first keeps the list
        // short and in order of first appearance.
        if (!holders.contains(text))
            holders << text;
    }
    if (holders.isEmpty())
        return QStringLiteral("누가 쓰는지 시스템이 알려 주지 않음");
    return holders.join(QStringLiteral(", "));
}

// A port is free when the relay's own listener can bind it, with the same claim it makes.
bool CanListenOn(std::uint16_t port) {
    try {
        // The probe is destroyed as soon as the try block ends, so the port is free again by the
        // time true is returned; only whether the bind succeeded matters.
        platform::TcpListener probe(platform::ListenOptions{.port = port, .accepted = {}});
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Walks every port of the relay range, marking each free or grouping it under its holder text. The
// wizard's port is never probed. Fails only when no port is free and warns when another copy of
// this program holds one. Example: free 8020-8022 and 8025, with 8023-8024 held by one process,
// gives "빈 포트: 8020-8022, 8025; 사용 중: 8023-8024 ← holder".
Finding CheckPorts(const SelfTestPlaces& places) {
    std::vector<std::uint16_t> free;
    // The ports each holder takes, holders in the order of their first port.
    using Holding = std::pair<QString, std::vector<std::uint16_t>>;
    std::vector<Holding> taken;
    bool otherCopy = false;
    // An int counter lets the loop end even if the range's last port were 65535, where a uint16_t
    // counter would wrap.
    for (int port = relay::RelayPorts.first; port <= relay::RelayPorts.last; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (candidate != places.wizardPort && CanListenOn(candidate)) {
            free.push_back(candidate);
            continue;
        }
        const QString holders = candidate == places.wizardPort ? QStringLiteral("이 프로그램의 마법사")
                                                               : HoldersText(candidate, otherCopy);
        // Ports with identical holder text share one entry, so a process holding several ports is
        // listed once with all its ranges.
        const auto same = std::ranges::find(taken, holders, &Holding::first);
        if (same == taken.end())
            taken.emplace_back(holders, std::vector<std::uint16_t>{candidate});
        else
            same->second.push_back(candidate);
    }
    QString detail =
        free.empty() ? QStringLiteral("빈 포트 없음") : QStringLiteral("빈 포트: %1").arg(PortRanges(free));
    for (const auto& [holders, ports] : taken)
        detail += QStringLiteral("; 사용 중: %1 ← %2").arg(PortRanges(ports), holders);
    // The failure outranks the warning: with no free port, the other-copy note is not added.
    if (free.empty())
        return Failure(detail);
    if (otherCopy)
        return Warning(detail + QStringLiteral("; 이 프로그램의 다른 사본이 실행 중"));
    return Ok(detail);
}

// --- Reopening the listener ------------------------------------------------------------------------

// The listener posts nothing here: no reaction is set, and its connections only read.
class NoWindow final : public relay::UiPoster {
public:
    // The task is discarded unrun, so anything the server did post would be lost.
    void post(std::function<void()>) override {}
};

// At most this many close-and-reopen rounds per check; ReopenBudget can end the check sooner.
constexpr int ReopenRounds = 10;
// Past this, no new round starts: a machine that reopens slowly must not keep the check for long.
constexpr auto ReopenBudget = 4s;
// When each reopening is tried, after the connection ended.
constexpr std::array<std::chrono::milliseconds, 3> ReopenAttempts{0ms, 100ms, 1000ms};

// Turns an open failure into false so ReopenRound can retry on its schedule; only Error is caught,
// so any other exception reaches Run.
bool TryOpen(relay::RelayServer& server) {
    try {
        server.open();
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Polls once per millisecond. The condition is tested before the deadline, so a condition that is
// already true returns true even with a zero deadline; false comes only once the deadline has
// passed with the condition still false.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One round as the reconnection page goes: a client is connected, the listener closes and ends the
// connection from this side, the client lets go, and the same port is opened again. Gives the
// attempt that succeeded and the time from closing to the reopened listener, or an error.
struct Round {
    // Empty when no attempt reopened the listener, or when the round stopped before closing it;
    // CheckReopening tells these apart by asking whether the server is still open.
    std::optional<std::size_t> attempt;
    // Measured from just before close() to just after a successful open(), so it includes the
    // client's receive and the scheduled waits.
    std::chrono::milliseconds reopenTime{0};
    // Holds the round's problem, if any; a round can record an error here and still reopen.
    QString error;
};

// Connects a loopback client with a 2 s receive timeout. After close(), a receive of 0 bytes means
// the server ended the connection; a received byte or an Error from receive is recorded, but the
// reopen still goes ahead. Each attempt sleeps until its offset from the closing time, not from
// the previous attempt.
Round ReopenRound(relay::RelayServer& server, std::uint16_t port) {
    Round round;
    platform::TcpStream client;
    try {
        client = platform::TcpStream::Connect("127.0.0.1", port, {.receiveTimeout = 2s});
    } catch (const Error& error) {
        round.error = QStringLiteral("연결 실패: %1").arg(error.message());
        return round;
    }
    // Waiting until the server counts the connection makes close() end a live connection; without
    // it the round could close before the accept and test nothing. Returning here leaves the
    // listener open and no attempt set.
    if (!WaitUntil([&] { return server.connectionCount() == 1; }, 5s)) {
        round.error = QStringLiteral("연결을 받지 못함");
        return round;
    }
    const auto closed = Clock::now();
    server.close();
    char byte = 0;
    try {
        if (client.receive({&byte, 1}) != 0)
            round.error = QStringLiteral("닫은 뒤에도 연결이 살아 있음");
    } catch (const Error&) {
        round.error = QStringLiteral("닫은 뒤에도 연결이 끝나지 않음");
    }
    // Assigning a default stream releases the client side before the port is opened again.
    client = platform::TcpStream();
    for (std::size_t attempt = 0; attempt < ReopenAttempts.size(); ++attempt) {
        // sleep_until returns at once when the offset has already passed, e.g. attempt 0 at 0 ms,
        // or attempt 1 when the receive took longer than 100 ms.
        std::this_thread::sleep_until(closed + ReopenAttempts[attempt]);
        if (TryOpen(server)) {
            round.attempt = attempt;
            round.reopenTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
            return round;
        }
    }
    return round;
}

// Labels in the same order as ReopenAttempts; at() throws std::out_of_range for a larger index,
// which Run reports as a failure.
QString AttemptText(std::size_t attempt) {
    static const std::array<QString, ReopenAttempts.size()> texts{
        QStringLiteral("곧바로"), QStringLiteral("100 ms 뒤"), QStringLiteral("1 s 뒤")};
    return texts.at(attempt);
}

// Opens one relay server on the first free port of the range other than the wizard's, or on port 0
// when none is free. Rounds of ReopenRound follow until ten are done or the four-second budget has
// run out, counting which attempt reopened each time and the longest reopen time. Fails when any
// round had an error or a reopen never succeeded. Warns when any round needed a later attempt than
// the immediate one.
Finding CheckReopening(const SelfTestPlaces& places) {
    std::uint16_t port = 0;
    // The loop stops at the first free port because port is then nonzero.
    for (int candidate = relay::RelayPorts.first; candidate <= relay::RelayPorts.last && !port; ++candidate) {
        const auto free = static_cast<std::uint16_t>(candidate);
        if (free != places.wizardPort && CanListenOn(free))
            port = free;
    }
    NoWindow noWindow;
    relay::RelayServer server(noWindow);
    server.setPort(port);
    try {
        server.open();
    } catch (const Error& error) {
        return Failure(QStringLiteral("포트 %1에서 열지 못함: %2").arg(port).arg(error.message()));
    }
    // With no free port in the range the mechanics are still worth knowing, on a port the system picks.
    const QString where =
        port ? QStringLiteral("포트 %1").arg(port)
             : QStringLiteral("범위에 빈 포트가 없어 시스템이 고른 포트 %1").arg(server.port());
    // From here on, port is the one actually bound, which matters when it was 0; every round
    // connects to it.
    port = server.port();

    std::array<int, ReopenAttempts.size()> counts{};
    std::chrono::milliseconds longest{0};
    int rounds = 0;
    QString error;
    bool reopenFailed = false;
    const auto start = Clock::now();
    // The budget is checked only before a round starts, so the last round may end after 4 s.
    while (rounds < ReopenRounds && Clock::now() - start < ReopenBudget) {
        const Round round = ReopenRound(server, port);
        ++rounds;
        if (!round.error.isEmpty() && error.isEmpty())
            error = QStringLiteral("%1회째: %2").arg(rounds).arg(round.error);
        if (!round.attempt) {
            // A round that failed before closing left the listener open; one that closed it did not.
            reopenFailed = !server.isOpen();
            // Stops at the first round with no reopen, since later rounds need an open listener to
            // connect to.
            break;
        }
        ++counts.at(*round.attempt);
        longest = std::max(longest, round.reopenTime);
    }
    // Releases the port on every way out of the loop: count, budget or break.
    server.close();

    QStringList outcomes;
    for (std::size_t attempt = 0; attempt < counts.size(); ++attempt) {
        if (counts.at(attempt) > 0)
            outcomes << QStringLiteral("%1 %2회").arg(AttemptText(attempt)).arg(counts.at(attempt));
    }
    if (reopenFailed)
        outcomes << QStringLiteral("1 s 뒤에도 다시 열지 못함");
    QString detail = QStringLiteral("%1, %2회: %3; 다시 열기까지 가장 긴 시간 %4 ms")
                         .arg(where)
                         .arg(rounds)
                         .arg(outcomes.join(QStringLiteral(", ")))
                         .arg(longest.count());
    if (rounds < ReopenRounds && !reopenFailed)
        detail += QStringLiteral(" (시간 제한으로 %1회만)").arg(rounds);
    if (!error.isEmpty())
        detail += QStringLiteral("; ") + error;
    if (reopenFailed || !error.isEmpty())
        return Failure(detail);
    // Warns when any round needed the 100 ms or the 1 s attempt; e.g. 10 rounds with counts {8, 2,
    // 0} give a warning.
    if (counts.at(0) != rounds)
        return Warning(detail);
    return Ok(detail);
}

// --- Publishing the port ---------------------------------------------------------------------------

QString StoredText(const platform::StoredRelayPort& stored) {
    return stored.present ? QStringLiteral("%1 (%2)").arg(stored.shown, stored.form) : QStringLiteral("없음");
}

// Writes a port and reads it back through LoadRelayPort, then restores the earlier value and
// compares all three stored fields with it. A failed restore turns an ok result into a warning but
// leaves a failure as it is. Example: a stored "8024" writes 8024 again; a stored "abc", "0" or
// "70000" writes the range's first port instead.
Finding CheckPublishing(const SelfTestPlaces&) {
    const platform::StoredRelayPort before = platform::ReadStoredRelayPort();
    // The value already there, when it is a port, so that a partner reading it meanwhile finds the
    // same; the range's first port otherwise.
    bool isPort = false;
    // toInt clears isPort on non-numeric or empty text; the range test then drops 0, negatives and
    // values above 65535.
    const int previous = before.shown.toInt(&isPort);
    const int value = isPort && previous > 0 && previous <= 65535 ? previous : relay::RelayPorts.first;
    QString detail =
        QStringLiteral("%1 %2: ").arg(before.location, QLatin1String(platform::RelayPortValueName));
    const QString previously = QStringLiteral("; 전에 있던 값: %1").arg(StoredText(before));

    Finding finding;
    try {
        platform::SaveRelayPort(value);
        const platform::StoredRelayPort written = platform::ReadStoredRelayPort();
        // Success is judged by LoadRelayPort; the raw read is used only for the form shown in the
        // detail.
        if (platform::LoadRelayPort() == value)
            finding = Ok(detail + QStringLiteral("쓰고 다시 읽은 값 %1 (%2)").arg(value).arg(written.form));
        else
            finding = Failure(
                detail + QStringLiteral("쓴 값 %1, 다시 읽은 값 %2").arg(value).arg(StoredText(written)));
    } catch (const Error& error) {
        finding = Failure(detail + QStringLiteral("쓰지 못함 (%1)").arg(error.message()));
    }
    // The earlier value is appended on every path, success or failure, before the restore note.
    finding.detail += previously;

    try {
        platform::RestoreRelayPort(before);
        const platform::StoredRelayPort after = platform::ReadStoredRelayPort();
        if (after.present != before.present || after.shown != before.shown || after.form != before.form)
            throw Error(QStringLiteral("지금 값: %1").arg(StoredText(after)));
        finding.detail += QStringLiteral(", 되돌려 놓음");
    } catch (const Error& error) {
        finding.detail += QStringLiteral(", 되돌리지 못함 (%1)").arg(error.message());
        if (finding.status == CheckStatus::ok)
            finding.status = CheckStatus::warning;
    }
    return finding;
}

// --- The result file's code page -------------------------------------------------------------------

Finding CheckCodePage(const SelfTestPlaces&) {
    const QString codeSet = QString::fromLatin1(platform::AnsiCodeSet());
    // With a UTF-8 ANSI code page, the result texts are not converted, so no round trip is tried.
    if (platform::AnsiCodePageIsUtf8())
        return Ok(QStringLiteral("%1: 결과 파일은 UTF-8 (BOM 포함)").arg(codeSet));
    QStringList lost;
    for (const QString& text : TfrmVantrelDeliveryMain::resultFileTexts()) {
        // A round trip through the ANSI code page that changes the text means some characters have
        // no mapping there; only the first lost text is quoted, along with the total count.
        if (platform::FromAnsi(platform::ToAnsi(text)) != text)
            lost << text;
    }
    if (!lost.isEmpty())
        return Warning(QStringLiteral("%1: 결과 파일의 글 %2개를 담을 수 없음 (\"%3\" 등)")
                           .arg(codeSet)
                           .arg(lost.size())
                           .arg(lost.first()));
    return Ok(QStringLiteral("%1: 결과 파일의 한글을 담을 수 있음").arg(codeSet));
}

// --- Fonts ------------------------------------------------------------------------------------------

Finding CheckFonts(const SelfTestPlaces&) {
    // QFontDatabase and QRawFont need a GUI application; under a plain QCoreApplication the check
    // fails instead of calling them.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return Failure(QStringLiteral("글꼴을 볼 수 없음 (화면 없는 실행)"));
    const QStringList families = QFontDatabase::families(QFontDatabase::Korean);
    // What the window draws its Hangul with: its own font or the one the system falls back to.
    const QRawFont drawn = QRawFont::fromFont(QGuiApplication::font(), QFontDatabase::Korean);
    // A Hangul syllable is the probe; an invalid raw font counts the same as a missing glyph.
    const bool hasGlyph = drawn.isValid() && drawn.supportsCharacter(QChar(u'성'));
    if (families.isEmpty() || !hasGlyph)
        return Failure(families.isEmpty()
                           ? QStringLiteral("한글 글꼴 없음")
                           : QStringLiteral("한글 글꼴 %1개, 그러나 창의 글꼴로 한글을 그릴 수 없음")
                                 .arg(families.size()));
    return Ok(
        QStringLiteral("한글 글꼴 %1개, 창의 한글 글꼴: %2").arg(families.size()).arg(drawn.familyName()));
}

// --- Sample data ------------------------------------------------------------------------------------

constexpr int RequiredAddresses = 5;

// Counts distinct nonempty order numbers, not addresses: six addresses that share four order
// numbers give 4, below 5, and fail. A read or parse Error becomes a failure whose detail is the
// error message alone, without the path.
Finding CheckSampleData(const SelfTestPlaces& places) {
    const QString path =
        QDir::toNativeSeparators(QDir(places.sampleDataFolder).filePath(QLatin1String(SampleDataFileName)));
    try {
        const TSampleData data(ReadSampleDataText(places.sampleDataFolder));
        QSet<QString> orderNumbers;
        for (const TAddress& address : data.AddressList()) {
            if (!address.OrderNo.isEmpty())
                orderNumbers.insert(address.OrderNo);
        }
        const QString detail = QStringLiteral("%1: 주소 %2개, 서로 다른 주문 번호 %3개")
                                   .arg(path)
                                   .arg(data.AddressList().size())
                                   .arg(orderNumbers.size());
        if (orderNumbers.size() < RequiredAddresses)
            return Failure(detail + QStringLiteral(" (%1개 이상 필요)").arg(RequiredAddresses));
        return Ok(detail);
    } catch (const Error& error) {
        return Failure(error.message());
    }
}

// --- The result folder ------------------------------------------------------------------------------

Finding CheckResultFolder(const SelfTestPlaces& places) {
    const QString folder = QDir::toNativeSeparators(places.resultFolder);
    // QTemporaryFile replaces the X's with a unique suffix, so the probe does not overwrite an
    // existing file.
    QTemporaryFile probe(QDir(places.resultFolder).filePath(QStringLiteral("VantrelSelfTest-XXXXXX.tmp")));
    const QByteArray bytes = QByteArrayLiteral("VantrelDelivery\r\n");
    // A short write or a failed flush counts as unwritable too; problems here are warnings,
    // matching the advice to pick another folder when saving.
    if (!probe.open() || probe.write(bytes) != bytes.size() || !probe.flush())
        return Warning(QStringLiteral("%1: 쓸 수 없음 (%2)").arg(folder, probe.errorString()));
    probe.close();
    // On the early return above, the file is removed when probe is destroyed, because
    // QTemporaryFile removes its file by default.
    if (!probe.remove())
        return Warning(QStringLiteral("%1: 시험 파일을 지우지 못함: %2")
                           .arg(folder, QDir::toNativeSeparators(probe.fileName())));
    return Ok(QStringLiteral("%1: 쓸 수 있음").arg(folder));
}

// --- The clock --------------------------------------------------------------------------------------

QString UtcOffsetText(int seconds) {
    // Works from the absolute value so the sign is printed once; e.g. -34200 s gives 570 minutes,
    // shown as UTC-09:30.
    const int minutes = std::abs(seconds) / 60;
    return QStringLiteral("UTC%1%2:%3")
        .arg(seconds < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

Finding CheckClock(const SelfTestPlaces&) {
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTime();
    // An invalid system zone still reports the offset that QDateTime gives for the current local
    // time.
    if (!zone.isValid())
        return Warning(QStringLiteral("시간대를 알 수 없음; 지금 %1, %2")
                           .arg(now.toString(Qt::ISODate), UtcOffsetText(now.offsetFromUtc())));
    const QString detail = QStringLiteral("%1, %2, 지금 %3")
                               .arg(QString::fromUtf8(zone.id()), UtcOffsetText(zone.offsetFromUtc(now)),
                                    now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    const QTimeZone::OffsetData next = zone.nextTransition(now);
    // Warns when the zone's next transition falls within the coming hour, compared in UTC; an
    // invalid atUtc means no later transition is known. Example: now 01:30 UTC, transition 02:00
    // UTC, so a warning.
    if (next.atUtc.isValid() && next.atUtc <= now.toUTC().addSecs(3600))
        return Warning(detail + QStringLiteral("; %1에 %2로 바뀜")
                                    .arg(next.atUtc.toTimeZone(zone).toString(QStringLiteral("HH:mm")),
                                         UtcOffsetText(next.offsetFromUtc)));
    return Ok(detail + QStringLiteral("; 한 시간 안에 서머타임 변경 없음"));
}

// --- The table ----------------------------------------------------------------------------------------

struct CheckEntry {
    // Key used by SelfTestCheckNames and RunSelfTestCheck, and copied into each result's name.
    const char* name;
    QString title;
    // Each run function returns its Finding; exceptions it lets through are handled by Run.
    Finding (*run)(const SelfTestPlaces&);
    // An empty advice leaves the result's advice empty, which SelfTestLine then omits.
    QString warningAdvice;
    QString failureAdvice;
};

const std::vector<CheckEntry>& CheckTable() {
    // The function-local static is built once, on the first call, even when several threads call
    // at once; its order is the order RunSelfTest runs and reports.
    static const std::vector<CheckEntry> table{
        {"ports", QStringLiteral("포트 8020-8030"), CheckPorts,
         QStringLiteral("다른 VantrelDelivery를 닫으세요. 파트너 프로그램이 그쪽에 접속할 수 있습니다."),
         QStringLiteral("8020-8030을 쓰는 프로그램을 닫은 뒤 다시 점검하세요.")},
        {"reconnect", QStringLiteral("리스너 다시 열기"), CheckReopening,
         QStringLiteral("재접속 확인 단계가 늦어질 수 있습니다. --json 결과를 지원팀에 보내 주세요."),
         QStringLiteral(
             "재접속 확인 단계를 통과할 수 없습니다. 보안 프로그램이 포트를 막는지 확인하고 --json "
             "결과를 지원팀에 보내 주세요.")},
        {"publishing", QStringLiteral("포트 게시"), CheckPublishing,
         QStringLiteral("전에 있던 값을 되돌리지 못했습니다. 위의 위치에서 값을 확인하세요."),
         QStringLiteral("파트너 프로그램이 포트를 찾지 못합니다. 위의 위치에 쓸 권한이 있는지 확인하세요.")},
        {"codePage", QStringLiteral("코드 페이지"), CheckCodePage,
         QStringLiteral("결과 파일은 UTF-8 (BOM 포함)로 저장됩니다. CP949 파일이 필요하면 시스템 로캘을 "
                        "한국어로 바꾸세요."),
         QString()},
        {"fonts", QStringLiteral("한글 글꼴"), CheckFonts, QString(),
         QStringLiteral(
             "창의 한글이 빈 네모로 보입니다. 맑은 고딕이나 나눔고딕 같은 한글 글꼴을 설치하세요.")},
        {"sampleData", QStringLiteral("예제 데이터"), CheckSampleData, QString(),
         QStringLiteral("실행 파일 옆에 sampleData.json을 두고, 주문 번호가 서로 다른 주소를 5개 이상 "
                        "넣으세요.")},
        {"resultFolder", QStringLiteral("결과 폴더"), CheckResultFolder,
         QStringLiteral("결과를 저장할 때 쓸 수 있는 폴더를 고르거나, 쓸 수 있는 폴더에서 프로그램을 "
                        "시작하세요."),
         QString()},
        {"clock", QStringLiteral("시계"), CheckClock,
         QStringLiteral("곧 시각이 바뀝니다. 바뀐 뒤에 테스트하거나 시간대 설정을 확인하세요."), QString()},
    };
    return table;
}

// Only std::exception is caught; the finding then fails with the exception's text as detail and
// gets the entry's failure advice. The detail is escaped before it is stored in the result.
CheckResult Run(const CheckEntry& entry, const SelfTestPlaces& places) {
    Finding finding;
    try {
        finding = entry.run(places);
    } catch (const std::exception& error) {
        finding = Failure(QString::fromUtf8(error.what()));
    }
    CheckResult result{QString::fromLatin1(entry.name), entry.title, finding.status,
                       // Paths and names come from the system and other programs: one safe line.
                       commons::EscapeUnsafeCharacters(finding.detail), QString()};
    // An ok finding keeps the empty advice set above.
    if (finding.status == CheckStatus::warning)
        result.advice = entry.warningAdvice;
    else if (finding.status == CheckStatus::failure)
        result.advice = entry.failureAdvice;
    return result;
}

} // namespace

// Sample data is read from beside the executable, results go to the folder of the proposed result
// path, and the wizard port is 0.
SelfTestPlaces DefaultSelfTestPlaces() {
    return {QCoreApplication::applicationDirPath(),
            QFileInfo(TfrmVantrelDeliveryMain::proposedResultPath()).absolutePath(), 0};
}

// Names in table order: the same keys RunSelfTestCheck accepts.
QStringList SelfTestCheckNames() {
    QStringList names;
    for (const CheckEntry& entry : CheckTable())
        names << QString::fromLatin1(entry.name);
    return names;
}

std::vector<CheckResult> RunSelfTest(const SelfTestPlaces& places) {
    std::vector<CheckResult> results;
    for (const CheckEntry& entry : CheckTable())
        results.push_back(Run(entry, places));
    return results;
}

CheckResult RunSelfTestCheck(const QString& name, const SelfTestPlaces& places) {
    for (const CheckEntry& entry : CheckTable()) {
        // The name must match exactly, including case. An unknown name gives a failure whose name
        // and title are both the given name, with no advice.
        if (name == QLatin1String(entry.name))
            return Run(entry, places);
    }
    return {name, name, CheckStatus::failure, QStringLiteral("없는 점검"), QString()};
}

// Failure, and any value the switch does not list, give the failure text.
QString CheckStatusText(CheckStatus status) {
    switch (status) {
    case CheckStatus::ok:
        return QStringLiteral("OK");
    case CheckStatus::warning:
        return QStringLiteral("경고");
    case CheckStatus::failure:
        break;
    }
    return QStringLiteral("실패");
}

QString SelfTestLine(const CheckResult& result) {
    // "OK" padded to the width of two Hangul syllables, so the titles line up in a terminal.
    const QString status =
        result.status == CheckStatus::ok ? QStringLiteral("OK  ") : CheckStatusText(result.status);
    // The advice is appended after an arrow only when there is one.
    QString line = QStringLiteral("%1 %2: %3").arg(status, result.title, result.detail);
    if (!result.advice.isEmpty())
        line += QStringLiteral(" → ") + result.advice;
    return line;
}

QJsonArray SelfTestJson(const std::vector<CheckResult>& results) {
    QJsonArray checks;
    for (const CheckResult& result : results) {
        // Every field is written, with the advice as an empty string when there is none; status
        // uses the same text as the console line.
        checks.append(QJsonObject{{QStringLiteral("name"), result.name},
                                  {QStringLiteral("title"), result.title},
                                  {QStringLiteral("status"), CheckStatusText(result.status)},
                                  {QStringLiteral("detail"), result.detail},
                                  {QStringLiteral("advice"), result.advice}});
    }
    return checks;
}

bool AnyCheckFailed(const std::vector<CheckResult>& results) {
    // Warnings do not count; only a failure, including one from an exception or an unknown check
    // name, makes this true.
    return std::ranges::any_of(
        results, [](const CheckResult& result) { return result.status == CheckStatus::failure; });
}

} // namespace vantrel
