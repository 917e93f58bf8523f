#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace vantrel {

// Exit codes of an unattended run. A run that passed but could not write all its evidence does not end
// as passed; one that failed or was interrupted keeps its code, and says what it could not write.
enum class HeadlessExit { passed = 0, pageFailed = 1, usage = 2, evidenceNotWritten = 3, interrupted = 4 };

struct HeadlessOptions {
    QString keyFile;
    QString junitFile;
    QString reportFile;
    QString resultFile;
    QString eventsFile; // "-": standard output
    int pageTimeoutSeconds = 60;
    std::vector<int> pages; // page numbers, 1..CertifiedPageCount(), ascending, no repeats
    bool quiet = false;
    std::optional<quint16> port; // 0: a free port the system picks; unset: the program's own range
    QString sampleDataFolder;    // unset: beside the executable
};

// "1-4,9" → {1, 2, 3, 4, 9}; nullopt for anything else than page numbers 1..CertifiedPageCount() and
// ranges of them.
std::optional<std::vector<int>> ParsePageList(const QString& text);
// Every page, in the form ParsePageList reads: "1-9".
QString AllPagesList();

// Walks the wizard's pages without a person: runs in the application's event loop and returns the
// exit code. Needs a QApplication (on the offscreen platform for a machine without a display).
int RunHeadless(const HeadlessOptions& options);

} // namespace vantrel
