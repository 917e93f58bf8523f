/*
 * Runs the reference partner on a terminal. InputLines hands keys or event-stream lines to
 * takeLines on the application's thread, and partner notices reach noticed through queued calls
 * from the partner's thread. Each stream line becomes a StreamStep: each runStarted gets a fresh
 * PartnerProgram, and later steps report states, finalise or end. Keys report, finalise or quit
 * instead. Every exit goes through finish, which acts once: it drops the input, then the partner,
 * and stops the event loop with its code. After that, m_finished turns later lines and notices
 * into no-ops.
 */
#include "tools/vantrel-partner/PartnerConsole.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTime>

#include "platform/Error.h"
#include "tools/vantrel-partner/EventStream.h"

namespace vantrel::partnertool {

namespace {

using peer::PartnerNoticeKind;

const QString KeysHint =
    QStringLiteral("keys: Enter reports the delivery states for the last order received, "
                   "f + Enter finalises, q + Enter quits");

// Flushes after each line so that a program reading this through a pipe sees every line as soon as
// it is written.
void Write(FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Each stdout line starts with the time of day to the millisecond and two spaces.
void Say(const QString& line) {
    Write(stdout,
          QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral("  ") + line);
}

} // namespace

QString DescribeNotice(const peer::PartnerNotice& notice) {
    switch (notice.kind) {
    case PartnerNoticeKind::Waiting:
        // simplified() folds line breaks and runs of spaces in the detail, so each notice stays
        // one line.
        return QStringLiteral("waiting for the relay server: ") + notice.detail.simplified();
    case PartnerNoticeKind::Connected:
        return QStringLiteral("connected to 127.0.0.1:%1").arg(notice.port);
    case PartnerNoticeKind::HandshakeAccepted:
        return QStringLiteral("handshake accepted");
    case PartnerNoticeKind::Reconnected:
        // The elapsed time is shown in seconds with three decimals: 1500 ms prints as 1.500.
        return QStringLiteral("reconnected: handshake accepted %1 s after the port answered")
            .arg(std::chrono::duration<double>(notice.elapsed).count(), 0, 'f', 3);
    case PartnerNoticeKind::HandshakeRefused:
        return QStringLiteral("handshake refused: ") + notice.detail.simplified();
    case PartnerNoticeKind::OrderReceived:
        return QStringLiteral("order %1 received").arg(notice.orderNo);
    case PartnerNoticeKind::VerdictSent:
        return QStringLiteral("verdict for order %1 sent: \"status\":%2").arg(notice.orderNo, notice.detail);
    case PartnerNoticeKind::LongLineSent:
        return QStringLiteral("sent a line of %1 bytes before its LF in place of the verdict")
            .arg(notice.bytes);
    case PartnerNoticeKind::CompletionSent:
        return QStringLiteral("completion of order %1 sent").arg(notice.orderNo);
    case PartnerNoticeKind::DoneReceived:
        return QStringLiteral("done message for order %1 received").arg(notice.orderNo);
    case PartnerNoticeKind::Dropped:
        return QStringLiteral("dropped: the server ended the connection");
    case PartnerNoticeKind::StatesReported:
        return QStringLiteral("delivery states for order %1 reported: rider assigned, pick-up completed, "
                              "delivery completed")
            .arg(notice.orderNo);
    case PartnerNoticeKind::Finalized:
        return QStringLiteral("finalised: the service ended and the connection is closed for good");
    }
    // A kind outside the cases above gives an empty text.
    return {};
}

PartnerConsole::PartnerConsole(ConsoleSetup setup)
    : m_setup(std::move(setup)) {}

// The partner goes first: its thread hands notices to this object until it has stopped.
PartnerConsole::~PartnerConsole() {
    // Members are destroyed in reverse order of declaration, which would drop m_input before
    // m_partner. Resetting here stops the partner first.
    m_partner.reset();
}

void PartnerConsole::start() {
    // Both modes share one reader. Its callbacks run on this object's thread, so takeLines and
    // inputEnded never race the rest of this class.
    m_input = std::make_unique<InputLines>(
        this, [this](const InputBatch& batch) { takeLines(batch); },
        [this](const QString& error) { inputEnded(error); });
    if (!m_setup.events) {
        startPartner(m_setup.behaviour.port);
        // startPartner calls fail when the key cannot be read. Then no hint is printed and no keys
        // are read.
        if (m_finished)
            return;
        Say(KeysHint);
        m_input->readStandardInput();
        return;
    }
    // "-" means standard input, as with --events -.
    if (*m_setup.events == u"-")
        m_input->readStandardInput();
    else
        m_input->followFile(*m_setup.events);
    // With --port, the partner starts at once, and each runStarted restarts it on that same port.
    // Without it, nothing connects until runStarted brings a port.
    if (m_setup.portGiven)
        startPartner(m_setup.behaviour.port);
    else
        Say(QStringLiteral("following the event stream %1: waiting for runStarted").arg(*m_setup.events));
}

void PartnerConsole::stop() {
    if (m_finished)
        return;
    Say(QStringLiteral("stopped"));
    finish(ExitDone);
}

void PartnerConsole::startPartner(std::uint16_t port) {
    peer::PartnerBehaviour behaviour = m_setup.behaviour;
    try {
        // readKey may throw Error. In stream mode this happens at each runStarted, so a key file
        // that is still missing ends the program there with ExitUsage.
        behaviour.authKey = m_setup.readKey();
    } catch (const Error& error) {
        fail(ExitUsage, error.message());
        return;
    }
    behaviour.port = port;
    // Called on the partner's thread, which ends before this object does.
    behaviour.onNotice = [this](const peer::PartnerNotice& notice) {
        // The notice is copied into the queued call, so noticed runs on this object's thread after
        // the partner's callback returns.
        QMetaObject::invokeMethod(
            this, [this, notice] { noticed(notice); }, Qt::QueuedConnection);
    };
    m_partner = std::make_unique<peer::PartnerProgram>(std::move(behaviour));
    m_partner->start();
}

void PartnerConsole::takeLines(const InputBatch& batch) {
    bool hint = false;
    // One step past the last line: the file may have been rewritten after it, with nothing new yet.
    for (qsizetype i = 0; i <= batch.lines.size() && !m_finished; ++i) {
        // rewrittenAt is -1 when no rewrite happened, which never equals i. A batch with
        // rewrittenAt 0 and no lines tells of the rewrite, then stops at the extra step.
        if (i == batch.rewrittenAt) {
            sayIgnored();
            Say(QStringLiteral("the event stream %1 was rewritten: reading it again from its start")
                    .arg(*m_setup.events));
        }
        if (i == batch.lines.size())
            break;
        if (m_setup.events)
            followStep(batch.lines[i]);
        else
            hint = !followKey(batch.lines[i]) || hint;
    }
    if (m_finished)
        return;
    // Only the first overlong line ever is told here. Later ones add to the count, which
    // sayIgnored reports as "more" before the next usable step.
    if (batch.overlongLines > 0 && m_overlongLines == 0)
        Say(QStringLiteral("ignored a line longer than %1 bytes").arg(LineSplitter::MaxLineLength));
    m_overlongLines += batch.overlongLines;
    if (hint)
        Say(KeysHint);
}

// A flood of garbage costs two lines of output, not one for each line it holds: the first is told at
// once, the rest are counted and told before the next thing the partner does.
void PartnerConsole::sayIgnored() {
    // Subtracts one for the line already told: 5 ignored lines print "4 more", while 1 or 0 print
    // nothing. Both counts restart at zero.
    if (const int more = std::exchange(m_ignoredLines, 0) - 1; more > 0)
        Say(QStringLiteral("ignored %1 more lines of the event stream that hold no event I can use")
                .arg(more));
    if (const int more = std::exchange(m_overlongLines, 0) - 1; more > 0)
        Say(QStringLiteral("ignored %1 more lines longer than %2 bytes")
                .arg(more)
                .arg(LineSplitter::MaxLineLength));
}

void PartnerConsole::followStep(const QByteArray& line) {
    const StreamStep step = ReadEventLine(line);
    using Kind = StreamStep::Kind;
    if (step.kind == Kind::None)
        return;
    if (step.kind == Kind::Unreadable) {
        // Post-increment means only the first unreadable line since the last report is told at
        // once.
        if (m_ignoredLines++ == 0)
            Say(QStringLiteral("ignored a line of the event stream that holds no event I can use"));
        return;
    }
    // Any usable step first reports what was ignored before it, so the counts stay in order with
    // the steps.
    sayIgnored();
    if (step.kind == Kind::End) {
        Say(QStringLiteral("run ended with exit code %1").arg(step.exitCode));
        finish(ExitDone);
        return;
    }
    if (step.kind == Kind::Start) {
        // Each run gets a partner of its own: a file the last run left behind may be rewritten by the
        // next one, or one stream may carry several runs.
        const std::uint16_t port = m_setup.portGiven ? m_setup.behaviour.port : step.port;
        if (m_partner) {
            Say(QStringLiteral("a new run started: leaving the last one, connecting to port %1").arg(port));
            // The old partner is stopped before the new one is made, so two never connect at once.
            m_partner.reset();
        } else {
            Say(QStringLiteral("run started: connecting to port %1").arg(port));
        }
        startPartner(port);
        return;
    }
    // Only ReportStates and Finalize remain, and both need a running partner.
    if (!m_partner) {
        Say(QStringLiteral("ignored an event before runStarted"));
        return;
    }
    if (step.kind == Kind::ReportStates) {
        Say(QStringLiteral("order %1 was pushed on the delivery-state page: its delivery states go out in "
                           "place of its completion")
                .arg(step.orderNo));
        m_partner->reportDeliveryStatesWhenHeld(step.orderNo);
    } else {
        // The only kind left here is Finalize.
        m_partner->finalizeService();
    }
}

// False for a key it does not know.
bool PartnerConsole::followKey(const QByteArray& line) {
    // Spaces and case do not count: " F " finalises. In key mode m_partner is always set here,
    // because start returns before reading keys when startPartner failed.
    const QByteArray key = line.trimmed().toLower();
    if (key.isEmpty())
        reportLastOrder();
    else if (key == "f")
        m_partner->finalizeService();
    else if (key == "q")
        finish(ExitDone);
    else
        return false;
    return true;
}

void PartnerConsole::reportLastOrder() {
    // An empty order number means no order has been received yet.
    const QString orderNo = m_partner->events().lastOrderNo;
    if (orderNo.isEmpty()) {
        Say(QStringLiteral("no order received yet: nothing to report"));
        return;
    }
    try {
        // The failure is only printed, and the program keeps reading keys.
        m_partner->reportDeliveryStates(orderNo);
    } catch (const Error& error) {
        Say(QStringLiteral("cannot report the delivery states: ") + error.message());
    }
}

void PartnerConsole::inputEnded(const QString& error) {
    sayIgnored();
    // In key mode, the end of standard input is not an error, and the partner keeps running.
    if (!m_setup.events) {
        // Run without a terminal, for instance in the background: it goes on until stopped.
        Say(QStringLiteral("standard input ended: keys are no longer read; Ctrl+C stops"));
        return;
    }
    // runEnded calls finish, which destroys m_input, and no end is handed over after that. So an
    // end that reaches here means the stream stopped early.
    fail(ExitFailed, error.isEmpty() ? QStringLiteral("the event stream ended before runEnded")
                                     : QStringLiteral("cannot read the event stream: ") + error);
}

void PartnerConsole::noticed(const peer::PartnerNotice& notice) {
    // Notices queued before finish still arrive afterwards and are dropped here.
    if (m_finished)
        return;
    Say(DescribeNotice(notice));
    // Following a run, the stream goes on to runEnded; a writer into a closed pipe would fail.
    if (notice.kind == PartnerNoticeKind::Finalized && !m_setup.events)
        finish(ExitDone);
}

void PartnerConsole::fail(int exitCode, const QString& message) {
    // Errors go to stderr with the tool's name, apart from the timed lines on stdout.
    Write(stderr, QStringLiteral("vantrel-partner: ") + message);
    finish(exitCode);
}

void PartnerConsole::finish(int exitCode) {
    // Only the first call acts, so a quit during a notice, or a stop after runEnded, cannot exit
    // twice.
    if (std::exchange(m_finished, true))
        return;
    // Destroying the reader marks it closed, so no batch or end reaches this object afterwards.
    m_input.reset();
    m_partner.reset();
    // This only asks the running event loop to return; exec in main hands the code back as the
    // process status.
    QCoreApplication::exit(exitCode);
}

} // namespace vantrel::partnertool
