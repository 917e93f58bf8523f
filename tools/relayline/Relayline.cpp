/*
 * Implements the relayline command, which reads standard input, either seals the text into one
 * relay line or opens one sealed line, and writes the result to standard output. RunRelayline
 * parses one command and exactly one pass-phrase option, then hands the phrase to Seal or Open.
 * Both read all of standard input, drop one final line break, and call commons::SealLine or
 * commons::OpenLine. Failures go to standard error prefixed with "relayline:"; the exit status is
 * 1 for a line that cannot be sealed or opened and 2 for bad usage.
 */
#include "tools/relayline/Relayline.h"

#include <cstdio>
#include <optional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"

namespace {

using namespace vantrel;

// Status 1 means sealing failed or a line was malformed; status 2 means a wrong command or wrong
// options.
constexpr int ExitMalformed = 1;
constexpr int ExitUsage = 2;

void WriteLine(FILE* stream, const QByteArray& bytes) {
    // Writes the raw bytes without conversion, then one newline.
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

int Fail(int code, const QString& message) {
    WriteLine(stderr, "relayline: " + message.toUtf8());
    return code;
}

QByteArray ReadStandardInput() {
    QFile input;
    // Wraps the C stdin stream; if it cannot be opened, the input reads as empty.
    if (!input.open(stdin, QIODevice::ReadOnly))
        return {};
    return input.readAll();
}

// Drops the one line break a shell or editor adds after the last line.
QByteArray WithoutFinalLineBreak(QByteArray text) {
    // Strips '\n' and then '\r', so "abc\r\n" becomes "abc". A lone trailing '\r' also comes off,
    // but only one line break is ever removed.
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    return text;
}

QByteArray FirstLine(const QByteArray& input) {
    const qsizetype end = input.indexOf('\n');
    // Keeps everything up to and including the first '\n', then trims the break. For example,
    // "L1\r\nL2" yields "L1", and input with no '\n' is taken whole.
    return WithoutFinalLineBreak(end < 0 ? input : input.first(end + 1));
}

// The pass phrase the options name; nullopt when they do not name exactly one.
std::optional<QString> ChosenPassPhrase(const QCommandLineParser& parser, const QCommandLineOption& phrase,
                                        const QCommandLineOption& host, const QCommandLineOption& empty) {
    // Counts the options that are set: none, or two or more (such as --host with --empty), give
    // nullopt.
    const int chosen = int(parser.isSet(phrase)) + int(parser.isSet(host)) + int(parser.isSet(empty));
    if (chosen != 1)
        return std::nullopt;
    if (parser.isSet(phrase))
        return parser.value(phrase);
    if (parser.isSet(host))
        return commons::HostPassPhrase();
    // Only --empty is left at this point, and it gives the empty pass phrase.
    return QString();
}

int Seal(const QString& passPhrase) {
    const QString text = QString::fromUtf8(WithoutFinalLineBreak(ReadStandardInput()));
    const QByteArray line = commons::SealLine(text, passPhrase);
    // An empty sealed line counts as a failure only when the text had content; empty input prints
    // an empty line.
    if (line.isEmpty() && !text.isEmpty())
        return Fail(ExitMalformed, QStringLiteral("sealing failed"));
    WriteLine(stdout, line);
    return 0;
}

int Open(const QString& passPhrase) {
    try {
        // Only the first line is opened, and anything after it is ignored. An Error thrown by
        // OpenLine becomes exit status 1 with its message.
        WriteLine(stdout, commons::OpenLine(FirstLine(ReadStandardInput()), passPhrase).toUtf8());
        return 0;
    } catch (const Error& error) {
        return Fail(ExitMalformed, error.message());
    }
}

} // namespace

namespace vantrel {

int RunRelayline(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relayline"));
    // A sealed line is piped into files and other programs: its bytes must not depend on the system.
    platform::UseBinaryStandardStreams();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Seals a text into one relay line, or opens one, as the relay link does.\n\n"
        "  relayline seal   reads the text from standard input (one final line break is dropped)\n"
        "                   and prints one sealed line (TABs in place of the Base64 line breaks).\n"
        "  relayline open   reads one sealed line from standard input and prints the opened text.\n"
        "                   A malformed line exits with status 1 and a one-line error.\n\n"
        "Exactly one pass phrase option is required. A wrong pass phrase is not detected: it\n"
        "opens to garbage. Pass phrases are never printed."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("seal or open"));
    const QCommandLineOption phrase(QStringLiteral("phrase"),
                                    QStringLiteral("Use TEXT as the pass phrase (for example a sign key)."),
                                    QStringLiteral("TEXT"));
    const QCommandLineOption host(
        QStringLiteral("host"), QStringLiteral("Use this host's pass phrase, the one before the handshake."));
    const QCommandLineOption empty(QStringLiteral("empty"), QStringLiteral("Use the empty pass phrase."));
    parser.addOptions({phrase, host, empty});
    // process() handles --help and unknown options by itself and exits the program.
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    const std::optional<QString> passPhrase = ChosenPassPhrase(parser, phrase, host, empty);
    // Checked before the command name, so a missing or doubled pass-phrase option is reported even
    // when the command is valid.
    if (arguments.size() != 1 || !passPhrase)
        return Fail(ExitUsage, QStringLiteral("expected seal or open and one of --phrase, --host, --empty "
                                              "(see --help)"));
    if (arguments.first() == u"seal")
        return Seal(*passPhrase);
    if (arguments.first() == u"open")
        return Open(*passPhrase);
    return Fail(ExitUsage, QStringLiteral("unknown command '%1' (see --help)").arg(arguments.first()));
}

} // namespace vantrel
