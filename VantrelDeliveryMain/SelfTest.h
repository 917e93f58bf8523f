#pragma once

#include <cstdint>
#include <vector>

#include <QJsonArray>
#include <QString>

namespace vantrel {

// The program checks the machine it runs on for what the Linux build and Wine cannot vouch for: the
// relay ports and who holds them, reopening the listener as the reconnection page does, publishing
// the port, the code page of the result file, Hangul fonts, the sample data, the result folder and
// the clock.

enum class CheckStatus { ok, warning, failure };

struct CheckResult {
    QString name;  // stable, for whoever reads the JSON: "ports", "reconnect", ...
    QString title; // what the operator reads
    CheckStatus status = CheckStatus::ok;
    QString detail; // one line, what was found
    QString advice; // what to do about it; empty when OK
};

// Where the checks look for the program's own files.
struct SelfTestPlaces {
    QString sampleDataFolder; // where the window reads sampleData.json
    QString resultFolder;     // the folder the result file's save dialog proposes
    // The wizard's own relay port, when the checks run beside it: never bound by them, since the
    // reconnection page reopens it at a moment of its own.
    std::uint16_t wizardPort = 0;
};
// The program's folder and the folder saving a result proposes.
SelfTestPlaces DefaultSelfTestPlaces();

// The checks' names, in the order they run and are shown.
QStringList SelfTestCheckNames();

// Runs every check, in order. Takes a few seconds (the listener is reopened over several rounds),
// touches no widget, and may run on any thread of a GUI application.
std::vector<CheckResult> RunSelfTest(const SelfTestPlaces& places);
// Runs the check `name` alone; a name no check has is a failure.
CheckResult RunSelfTestCheck(const QString& name, const SelfTestPlaces& places);

// "OK", "경고" or "실패".
QString CheckStatusText(CheckStatus status);
// One line: status, title, detail, and the advice for anything but OK.
QString SelfTestLine(const CheckResult& result);
// [{"name", "title", "status", "detail", "advice"}, ...], status as CheckStatusText.
QJsonArray SelfTestJson(const std::vector<CheckResult>& results);
bool AnyCheckFailed(const std::vector<CheckResult>& results);

} // namespace vantrel
