#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "peer/PartnerProgram.h"
#include "tools/vantrel-partner/InputLines.h"

namespace vantrel::partnertool {

inline constexpr int ExitDone = 0;
inline constexpr int ExitFailed = 1; // the event stream broke off or could not be read
inline constexpr int ExitUsage = 2;  // usage and start-up errors

// How the partner is to run.
struct ConsoleSetup {
    peer::PartnerBehaviour behaviour; // the key and onNotice are filled in when the partner starts
    bool portGiven = false;           // behaviour.port was given; else the published one, or the stream's
    // Reads the authentication key when the partner starts; throws Error with a one-line reason.
    std::function<QString()> readKey;
    std::optional<QString> events; // the event stream's path ("-": standard input); none: keys
};

// One line for what the partner did or saw.
QString DescribeNotice(const peer::PartnerNotice& notice);

// The reference partner program on a terminal. Prints one line on standard output for each thing it
// does, and follows either a headless run's event stream or the operator's keys (Enter: report the
// delivery states for the last order received, f: finalise, q: quit). Ends the application's event
// loop with its exit code. Lives on the application's thread.
class PartnerConsole : public QObject {
public:
    explicit PartnerConsole(ConsoleSetup setup);
    ~PartnerConsole() override;

    // Starts reading its input and, unless the port comes with the event stream, the partner.
    void start();

    // A clean stop, for Ctrl+C.
    void stop();

private:
    void startPartner(std::uint16_t port);
    void takeLines(const InputBatch& batch);
    void followStep(const QByteArray& line);
    bool followKey(const QByteArray& line);
    void sayIgnored();
    void inputEnded(const QString& error);
    void noticed(const peer::PartnerNotice& notice);
    void reportLastOrder();
    void fail(int exitCode, const QString& message);
    void finish(int exitCode);

    ConsoleSetup m_setup;
    std::unique_ptr<peer::PartnerProgram> m_partner;
    std::unique_ptr<InputLines> m_input;
    bool m_finished = false;
    // Lines dropped since the partner last did something, the first of each kind told at once.
    int m_ignoredLines = 0;  // no usable event in them
    int m_overlongLines = 0; // too long to read
};

} // namespace vantrel::partnertool
