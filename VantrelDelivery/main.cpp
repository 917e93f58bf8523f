/*
 * Starts the program in one of three ways: the wizard window when there are no arguments, the
 * machine self-test with --self-test, or an unattended run with --headless. Raw arguments are
 * scanned first, because console and platform settings must be in place before the QApplication
 * exists. The parser then checks each option against the chosen mode, returning the usage code 2
 * with a one-line message for every mistake, and fills HeadlessOptions for RunHeadless. Help and
 * version are answered by hand and exit 0.
 */
#include <cstdio>
#include <cstring>
#include <optional>

#include <QApplication>
#include <QCommandLineParser>

#include "BuildInfo.h"
#include "platform/Console.h"
#include "platform/SystemServices.h"
#include "VantrelDelivery/Headless.h"
#include "VantrelDelivery/SelfTestCommand.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

namespace {

using vantrel::HeadlessExit;

// An exact match of one raw argument, index 0 being the program itself; used before Qt has read
// the command line.
bool HasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

// Every command-line mistake ends here: one line on standard error and HeadlessExit::usage, 2.
int UsageError(const QString& message) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(message + QStringLiteral(" (--help lists the options)")));
    return static_cast<int>(HeadlessExit::usage);
}

} // namespace

int main(int argc, char** argv) {
    // Read from argv rather than the parser, since the platform choice below must be made before
    // QApplication is constructed.
    const bool headless = HasArgument(argc, argv, "--headless");
    const bool selfTest = HasArgument(argc, argv, "--self-test");
    // The window takes no arguments: with any, this is a command-line use (or a mistake, answered
    // there in one line).
    const bool consoleOnly = argc > 1;
    if (consoleOnly) {
        vantrel::platform::UseParentConsole();
        vantrel::platform::IgnoreBrokenPipes();
        // Standard error carries the run's progress and one line per error; Qt's own notices about
        // the environment would only bury them.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            // Warnings, information and debug notices are dropped; only critical and fatal
            // messages reach standard error.
            if (type == QtCriticalMsg || type == QtFatalMsg)
                std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        });
        // No display is needed, nor shown: the window lives off screen. The machine's checks look at
        // the fonts the window would find, so they keep the system's own platform where it has one.
        if (!selfTest || !vantrel::platform::HasDisplay())
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Constructed after QT_QPA_PLATFORM may have been set, so the offscreen platform takes effect
    // for console runs.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VantrelDelivery"));
    QApplication::setApplicationVersion(QStringLiteral("%1 (%2)").arg(
        QLatin1StringView(vantrel::build::Version), QLatin1StringView(vantrel::build::Commit)));

    // parse() rather than process(), so unknown options, help and version are answered here with
    // this program's own exit codes.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Certifies a partner's order-management program over the relay line. Without --headless it "
        "opens the wizard window; with --self-test it checks this machine."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QString lastPage = QString::number(vantrel::CertifiedPageCount());
    const QCommandLineOption headlessOption(
        QStringLiteral("headless"),
        QStringLiteral("Walk pages 1 to %1 without a window, then exit.").arg(lastPage));
    const QCommandLineOption keyFile(
        QStringLiteral("key-file"),
        QStringLiteral("The authentication key: read from FILE, or written there "
                       "(owner-only) when FILE does not exist. Required."),
        QStringLiteral("FILE"));
    const QCommandLineOption junit(QStringLiteral("junit"), QStringLiteral("Write JUnit XML to FILE."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Write the run as JSON to FILE."), QStringLiteral("FILE"));
    const QCommandLineOption result(
        QStringLiteral("result"),
        QStringLiteral("Write the result file to FILE, only when every page passed."),
        QStringLiteral("FILE"));
    const QCommandLineOption pageTimeout(QStringLiteral("page-timeout"),
                                         QStringLiteral("How long a page waits for its boxes (default 60)."),
                                         QStringLiteral("SECONDS"), QStringLiteral("60"));
    const QCommandLineOption pages(
        QStringLiteral("pages"),
        QStringLiteral("Run only these pages, e.g. 1-4,%1 (no result file then).").arg(lastPage),
        QStringLiteral("LIST"), vantrel::AllPagesList());
    const QCommandLineOption eventsOption(QStringLiteral("events"),
                                          QStringLiteral("Write the run's progress as JSON Lines to FILE "
                                                         "(- for standard output)."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Print nothing but errors."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Listen on PORT (0: any free port) instead of the first free "
                       "one of 8020-8030."),
        QStringLiteral("PORT"));
    const QCommandLineOption sampleData(QStringLiteral("sample-data"),
                                        QStringLiteral("The folder holding sampleData.json (default: the "
                                                       "program's folder)."),
                                        QStringLiteral("FOLDER"));
    const QCommandLineOption selfTestOption(
        QStringLiteral("self-test"),
        QStringLiteral("Check this machine (ports, reopening the listener, publishing the port, code page, "
                       "fonts, sample data, result folder, clock), one line each, then exit: 0 when "
                       "nothing failed, 1 otherwise."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("With --self-test: write the checks as JSON to FILE."),
                                  QStringLiteral("FILE"));
    // The parser's help text lists the options in this order.
    parser.addOptions({headlessOption, keyFile, junit, report, result, pageTimeout, pages, eventsOption,
                       quiet, port, sampleData, selfTestOption, json});

    if (!parser.parse(QApplication::arguments()))
        return UsageError(parser.errorText());
    // Help and version exit before mode checks, so they work together with any other option.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qUtf8Printable(QApplication::applicationName()),
                    qUtf8Printable(QApplication::applicationVersion()));
        return 0;
    }
    // No positional arguments are accepted in any mode.
    if (!parser.positionalArguments().isEmpty())
        return UsageError(
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));

    // Mode conflicts are checked before per-option rules, so the most basic mistake is the one
    // reported.
    if (selfTest && headless)
        return UsageError(QStringLiteral("--self-test and --headless do not go together"));
    if (!selfTest && parser.isSet(json))
        return UsageError(QStringLiteral("--json needs --self-test"));
    // Without --headless, none of the run options may be given. isSet is true only for options
    // written on the command line, so the defaults of --page-timeout and --pages do not trip this
    // check.
    if (!headless) {
        for (const QCommandLineOption* option : {&keyFile, &junit, &report, &result, &pageTimeout, &pages,
                                                 &eventsOption, &quiet, &port, &sampleData}) {
            if (parser.isSet(*option))
                return UsageError(QStringLiteral("--%1 needs --headless").arg(option->names().first()));
        }
        // An empty --json value means no JSON file is written.
        if (selfTest)
            return vantrel::RunSelfTestCommand(parser.value(json));
        // Reached only when argc is 1, since any other argument set has already returned above;
        // the window runs in the event loop until closed.
        vantrel::TfrmVantrelDeliveryMain frmVantrelDeliveryMain;
        frmVantrelDeliveryMain.show();
        return application.exec();
    }

    vantrel::HeadlessOptions options;
    // The key file is the only option a headless run requires.
    if (!parser.isSet(keyFile))
        return UsageError(QStringLiteral("--headless needs --key-file"));
    options.keyFile = parser.value(keyFile);
    options.junitFile = parser.value(junit);
    options.reportFile = parser.value(report);
    options.resultFile = parser.value(result);
    options.eventsFile = parser.value(eventsOption);
    options.quiet = parser.isSet(quiet);
    options.sampleDataFolder = parser.value(sampleData);
    bool ok = false;
    // With --page-timeout absent, the value is the default "60", which passes the range check.
    options.pageTimeoutSeconds = parser.value(pageTimeout).toInt(&ok);
    // Rejects text that is not a whole number, as well as 0, negative values and anything above
    // 3600 seconds.
    if (!ok || options.pageTimeoutSeconds < 1 || options.pageTimeoutSeconds > 3600)
        return UsageError(QStringLiteral("--page-timeout must be a whole number of seconds from 1 to 3600"));
    // Without --pages, the default is AllPagesList(), so an unrestricted run parses to every page.
    const std::optional<std::vector<int>> pageList = vantrel::ParsePageList(parser.value(pages));
    if (!pageList)
        return UsageError(QStringLiteral("--pages must list pages 1 to %1, as in 1-4,%1").arg(lastPage));
    options.pages = *pageList;
    // Left unset unless given, so the run uses the program's own port range; an explicit 0 means a
    // free port picked by the system.
    if (parser.isSet(port)) {
        const uint value = parser.value(port).toUInt(&ok);
        // toUInt fails on negative or non-numeric text; values above 65535 would not fit in
        // quint16.
        if (!ok || value > 65535)
            return UsageError(QStringLiteral("--port must be a port number from 0 to 65535"));
        options.port = static_cast<quint16>(value);
    }
    // ParsePageList yields ascending, distinct, in-range pages, so a count equal to
    // CertifiedPageCount() means every page was chosen. For example, "1-4" with --result is
    // refused.
    if (options.pages.size() != static_cast<std::size_t>(vantrel::CertifiedPageCount()) &&
        !options.resultFile.isEmpty())
        return UsageError(QStringLiteral("--result needs every page: a run of some pages makes no result"));
    return vantrel::RunHeadless(options);
}
