#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace vantrel::partnertool {

// Lines of standard input or of a file, read on a thread of their own and handed, one call each, to
// the thread of a receiver. The reading thread is not joined: it may stay blocked in a read of
// standard input until the process ends, so it reads through the descriptor rather than a C stream,
// which some C runtimes lock on the way out of exit().
class InputLines {
public:
    // `onLine` gets each line without its LF or CR LF; `onEnd` runs once the input ended, with an
    // error text when it could not be read.
    InputLines(QObject* receiver, std::function<void(const QByteArray&)> onLine,
               std::function<void(const QString& error)> onEnd);
    ~InputLines(); // nothing is handed over after this
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // Reads standard input to its end.
    void readStandardInput();

    // Reads `path` as another program writes it: waits for it to appear and, at the end of a regular
    // file, for more, so it never ends by itself; a pipe ends when its writer closes it.
    void followFile(const QString& path);

    // What the reading thread shares with this object, which it may outlive.
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace vantrel::partnertool
