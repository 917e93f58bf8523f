#pragma once

#include <memory>

#include <QCoreApplication>
#include <QString>

namespace vantrel::platform {

// The clipboard as a command-line program reads it once, for a key the user copied. Windows reads
// the system's clipboard directly; elsewhere the clipboard belongs to the display server, which only
// a GUI application reaches.
struct ClipboardRead {
    enum class Status {
        read,      // `text` holds the clipboard's text, empty when it holds none
        noDisplay, // no graphical session shares a clipboard with this program
        failed,    // `reason` is the system's reason
    };
    Status status = Status::failed;
    QString text;
    QString reason;
};

// The application object of a command-line program; `readsClipboard` when it will call
// ReadClipboard. Only where the clipboard needs a GUI application, and a display is there for one,
// is it a GUI application; otherwise it is a core one, which needs no display.
std::unique_ptr<QCoreApplication> MakeCommandLineApplication(int& argc, char** argv, bool readsClipboard);

// The clipboard's text, read once. The program's application object came from
// MakeCommandLineApplication.
ClipboardRead ReadClipboard();

} // namespace vantrel::platform
