// vantrel-partner: the reference partner program on the command line, to show what a passing partner
// (or one with a known fault) does, and to certify it unattended against a headless run.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include "BuildInfo.h"
#include "peer/PartnerFaults.h"
#include "platform/Clipboard.h"
#include "platform/Error.h"
#include "platform/SecretFile.h"
#include "tools/relayline/Relayline.h"
#include "tools/vantrel-partner/PartnerConsole.h"

namespace {

using namespace vantrel;
using namespace vantrel::partnertool;
using namespace std::chrono_literals;

// Looked for in the raw arguments, before the application exists, so the application can be made
// knowing the clipboard will be read.
constexpr char ClipboardOption[] = "--key-from-clipboard";

// The only thing the signal handlers touch. A timer in main polls it, because a handler may do
// little more than set a sig_atomic_t.
volatile std::sig_atomic_t Interrupted = 0;

void OnInterrupt(int) {
    Interrupted = 1;
}

// A wrong command line, as opposed to a key that cannot be read; says where to look.
class UsageError : public Error {
public:
    // For example, ("unknown fault 'x'", "--list-faults") gives "unknown fault 'x' (see
    // --list-faults)".
    explicit UsageError(const QString& message, const char* see = "--help")
        : Error(QStringLiteral("%1 (see %2)").arg(message, QLatin1StringView(see))) {}
};

// The handler that was in place before OnlySeriousQtMessages. main saves it when installing the
// filter.
QtMessageHandler QtDefaultHandler = nullptr;

// Standard error carries this tool's one-line errors; Qt's warnings (a missing runtime folder of the
// GUI application, say) would add lines of their own.
void OnlySeriousQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Debug, info and warning messages are dropped. Critical and fatal ones go to the saved
    // handler, if there was one.
    if ((type == QtCriticalMsg || type == QtFatalMsg) && QtDefaultHandler)
        QtDefaultHandler(type, context, message);
}

// A key is one word: what a file or the clipboard holds around it does not count.
QString CheckedKey(const QString& text, const QString& source) {
    // Trims first, so "  abc\n" gives "abc". Then an empty text or one with inner space, such as
    // "a b", is rejected.
    const QString key = text.trimmed();
    if (key.isEmpty())
        throw Error(QStringLiteral("%1 holds no key").arg(source));
    if (std::any_of(key.begin(), key.end(), [](QChar c) { return c.isSpace(); }))
        throw Error(QStringLiteral("%1 holds more than one word; a key is one").arg(source));
    return key;
}

// One line on standard error: an error, or a warning the run goes on after.
void PrintLine(const QString& message) {
    const QByteArray line = "vantrel-partner: " + message.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
}

// Nothing when no file is there yet.
std::optional<QString> ReadKeyFile(const QString& path) {
    using Status = platform::SecretFileRead::Status;
    // A missing file gives nullopt, a failed read throws, and anything else is checked as a key.
    const platform::SecretFileRead found = platform::ReadSecretFile(path);
    if (found.status == Status::missing)
        return std::nullopt;
    if (found.status == Status::failed)
        throw Error(QStringLiteral("cannot read the key file %1: %2").arg(path, found.reason));
    const QString key = CheckedKey(QString::fromUtf8(found.bytes), QStringLiteral("the key file ") + path);
    // An exposed key file only warns on stderr; the key is still used.
    if (found.othersMayAccess)
        PrintLine(platform::ExposedSecretFileWarning(path));
    return key;
}

// For when the file must be there: missing becomes an error, like any other read failure.
QString ReadPresentKeyFile(const QString& path) {
    std::optional<QString> key = ReadKeyFile(path);
    if (!key)
        throw Error(QStringLiteral("cannot read the key file %1: there is no such file").arg(path));
    return *std::move(key);
}

QString ReadClipboardKey() {
    using Status = platform::ClipboardRead::Status;
    const platform::ClipboardRead found = platform::ReadClipboard();
    // Having no display is told apart from a failed read, and points to --key-file instead.
    if (found.status == Status::noDisplay)
        throw Error(
            QStringLiteral("--key-from-clipboard needs a display, and there is none; use --key-file"));
    if (found.status == Status::failed)
        throw Error(QStringLiteral("cannot read the clipboard: %1").arg(found.reason));
    return CheckedKey(found.text, QStringLiteral("the clipboard"));
}

void ListFaults() {
    // The longest name sets the column. With names "a" and "abc", width is 3, each name is padded
    // to 5 characters, and the explanations line up.
    qsizetype width = 0;
    for (const peer::PartnerFaultInfo& fault : peer::PartnerFaults())
        width = std::max(width, static_cast<qsizetype>(std::strlen(fault.name)));
    for (const peer::PartnerFaultInfo& fault : peer::PartnerFaults()) {
        const QByteArray line = QByteArray(fault.name).leftJustified(width + 2) + fault.explanation + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    }
}

struct Options {
    ConsoleSetup setup;
    bool listFaults = false;
};

// Throws UsageError for a wrong command line and Error for a key that cannot be read now.
Options ParseOptions(QCommandLineParser& parser) {
    // These are the texts shown by --help.
    parser.setApplicationDescription(QStringLiteral(
        "The reference partner program: connects to the relay server on 127.0.0.1, authenticates with\n"
        "the key the tool shows, answers and completes orders as a passing partner does (or with one\n"
        "known fault), and comes back after the server drops it. It prints one line for each thing it\n"
        "does; the key is never printed.\n\n"
        "Against the window, start it once the window shows its service start-up page. It reads its\n"
        "terminal: Enter reports the delivery states for the last order received, f + Enter\n"
        "finalises, q + Enter quits. With --events it follows a headless run instead, for example:\n"
        "  VantrelDelivery --headless --key-file key.txt --events - |\n"
        "      vantrel-partner --key-file key.txt --events -\n\n"
        "Exit status: 0 once finalised (with --events: at runEnded), on q and on Ctrl+C; 1 when the\n"
        "event stream breaks off or cannot be read; 2 for usage and start-up errors."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Connect to port N instead of the published relay port (with "
                       "--events: instead of the run's port)."),
        QStringLiteral("N"));
    const QCommandLineOption key(
        QStringLiteral("key"),
        QStringLiteral("The authentication key (other users may see it in the process list; --key-file "
                       "does not show it)."),
        QStringLiteral("KEY"));
    const QCommandLineOption keyFile(
        QStringLiteral("key-file"),
        QStringLiteral("Read the key from FILE (one key; the spaces and line "
                       "breaks around it do not count). With --events and no "
                       "--port, a FILE not there yet is read when the run starts."),
        QStringLiteral("FILE"));
    const QCommandLineOption keyFromClipboard(
        QStringLiteral("key-from-clipboard"),
        QStringLiteral("Take the key from the clipboard (needs a display)."));
    const QCommandLineOption fault(QStringLiteral("fault"),
                                   QStringLiteral("Plant one known fault (see --list-faults)."),
                                   QStringLiteral("NAME"));
    const QCommandLineOption listFaults(QStringLiteral("list-faults"),
                                        QStringLiteral("List the known faults, one line each, and exit."));
    const QCommandLineOption events(QStringLiteral("events"),
                                    QStringLiteral("Follow a headless run's event stream in FILE (- for "
                                                   "standard input) instead of reading keys. A FILE is read "
                                                   "from its start and followed as it grows, and read "
                                                   "from its start again when a new run rewrites it."),
                                    QStringLiteral("FILE"));
    parser.addOptions({port, key, keyFile, keyFromClipboard, fault, listFaults, events});

    // parse() rather than process(), so a bad option becomes a UsageError and gets this tool's own
    // message and exit code.
    if (!parser.parse(QCoreApplication::arguments()))
        throw UsageError(parser.errorText());
    // showHelp and showVersion both end the process themselves.
    if (parser.isSet(help))
        parser.showHelp(ExitDone);
    if (parser.isSet(version))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        throw UsageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    Options options;
    options.listFaults = parser.isSet(listFaults);
    // --list-faults returns before the key options are checked, so it needs no key.
    if (options.listFaults)
        return options;

    ConsoleSetup& setup = options.setup;
    if (parser.isSet(fault)) {
        const peer::PartnerFaultInfo* known = peer::FindPartnerFault(parser.value(fault));
        if (!known)
            throw UsageError(QStringLiteral("unknown fault '%1'").arg(parser.value(fault)), "--list-faults");
        // The fault is written into the partner's behaviour before the port and key are added.
        peer::PlantFault(setup.behaviour, known->fault);
    }
    if (parser.isSet(port)) {
        bool ok = false;
        // toUInt fails on "abc" and "-1". The range check then rejects 0 and 70000.
        const uint number = parser.value(port).toUInt(&ok);
        if (!ok || number < 1 || number > 0xFFFF)
            throw UsageError(
                QStringLiteral("--port wants a number from 1 to 65535, not '%1'").arg(parser.value(port)));
        setup.behaviour.port = static_cast<std::uint16_t>(number);
        setup.portGiven = true;
    }
    if (parser.isSet(events))
        setup.events = parser.value(events);

    // Exactly one key source is allowed: none, or two together, is a usage error.
    if (int(parser.isSet(key)) + int(parser.isSet(keyFile)) + int(parser.isSet(keyFromClipboard)) != 1)
        throw UsageError(QStringLiteral("give exactly one of --key, --key-file and --key-from-clipboard"));
    // With the port to come in the stream, a key file not there yet is read when the run starts: a
    // headless run writes a fresh key there before its listener opens.
    const QString path = parser.value(keyFile);
    // Only when the port comes from the stream may the key file be missing now.
    const bool keyFileMayComeLater = parser.isSet(keyFile) && setup.events && !setup.portGiven;
    // --key and the clipboard are read now. A key file is read now as well, and may give nullopt
    // only when it may come later. Read failures throw Error rather than UsageError, but main
    // still exits with ExitUsage.
    const std::optional<QString> keyText = parser.isSet(key)
                                               ? CheckedKey(parser.value(key), QStringLiteral("--key"))
                                           : !parser.isSet(keyFile) ? ReadClipboardKey()
                                           : keyFileMayComeLater    ? ReadKeyFile(path)
                                                                    : ReadPresentKeyFile(path);
    // A key found now is used for every run. Otherwise the file is read at each start of the
    // partner, and a missing file fails there.
    if (keyText)
        setup.readKey = [text = *keyText] { return text; };
    else
        setup.readKey = [path] { return ReadPresentKeyFile(path); };
    return options;
}

// Whether the program was started under this name, whatever its folder, extension and case.
bool StartedAs(const char* program, QLatin1StringView name) {
    // completeBaseName drops the folder and the last extension, so "C:/tools/RelayLine.exe" gives
    // "RelayLine", which matches.
    const QString started = QFileInfo(QString::fromLocal8Bit(program)).completeBaseName();
    return started.compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

int main(int argc, char** argv) {
    // relayline.exe on Windows is a launcher that starts this program under its own name.
    if (argc > 0 && StartedAs(argv[0], QLatin1StringView("relayline")))
        return RunRelayline(argc, argv);
    // Checked on raw argv, because the application is made from this answer.
    const bool clipboard = std::any_of(argv + 1, argv + argc, [](const char* argument) {
        return std::strcmp(argument, ClipboardOption) == 0;
    });
    // Installed before the application is made, so Qt's warnings while it starts are filtered too.
    QtDefaultHandler = qInstallMessageHandler(OnlySeriousQtMessages);
    const std::unique_ptr<QCoreApplication> app = platform::MakeCommandLineApplication(argc, argv, clipboard);
    QCoreApplication::setApplicationName(QStringLiteral("vantrel-partner"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::Version));

    QCommandLineParser parser;
    Options options;
    try {
        // Usage errors and unreadable keys both print one stderr line and exit with ExitUsage.
        options = ParseOptions(parser);
    } catch (const Error& error) {
        PrintLine(error.message());
        return ExitUsage;
    }
    if (options.listFaults) {
        ListFaults();
        return ExitDone;
    }

    // Lives on main's stack. The timers below hold it by reference, and exec returns before it is
    // destroyed.
    PartnerConsole console(std::move(options.setup));
    // SIGINT and SIGTERM only set the flag. The timer turns it into a stop on the application's
    // thread within 100 ms.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    QTimer interruptWatch;
    interruptWatch.callOnTimeout([&console] {
        if (Interrupted)
            console.stop();
    });
    interruptWatch.start(100ms);
    // Deferred until the loop runs, because QCoreApplication::exit does nothing before exec. A
    // failure inside start would otherwise leave the loop running.
    QTimer::singleShot(0, &console, [&console] { console.start(); });
    // Returns the code that finish passed to QCoreApplication::exit.
    return QCoreApplication::exec();
}
