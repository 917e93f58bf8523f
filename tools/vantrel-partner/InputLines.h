#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QObject>
#include <QString>

namespace vantrel::partnertool {

// The lines read since the receiver last took them.
struct InputBatch {
    QByteArrayList lines;       // each without its LF or CR LF
    int overlongLines = 0;      // lines dropped for their length
    qsizetype rewrittenAt = -1; // a followed file was rewritten: lines from this one on are its new start
};

// Cuts bytes into lines. A line longer than MaxLineLength (its CR included) is dropped as soon as it
// passes the limit, and the rest of it up to its LF with it, so an input without line ends is never
// held whole. Touches no device: the reading thread feeds it.
class LineSplitter {
public:
    static constexpr qsizetype MaxLineLength = 64 * 1024;

    // Adds the lines that `bytes` completes to `out`, and counts the ones dropped there.
    void feed(QByteArrayView bytes, InputBatch& out);
    // The input ended: a last line without its LF counts too.
    void finish(InputBatch& out);
    // The bytes of the unfinished line held now: never more than MaxLineLength.
    qsizetype held() const { return m_line.size(); }

private:
    void take(InputBatch& out);

    QByteArray m_line;
    bool m_dropping = false;
};

// Lines of standard input or of a file, read on a thread of their own and handed in batches to the
// thread of a receiver: one queued call takes whatever has been read by then, and the reading thread
// waits while what it has read and not handed over passes a bound, so a receiver slower than the input
// holds a bounded amount. The reading thread is not joined: it may stay blocked in a read of standard
// input until the process ends (platform::ReadStandardInput says why that is safe).
class InputLines {
public:
    // What the reading thread may hold for the receiver before it waits for it, each line counted
    // with LineCost more than its bytes, so a flood of empty lines is bounded too.
    static constexpr qsizetype MaxPendingBytes = 1024 * 1024;
    static constexpr qsizetype LineCost = 64;

    // `onLines` gets each batch; `onEnd` runs once the input ended, after its last lines, with an error
    // text when it could not be read.
    InputLines(QObject* receiver, std::function<void(const InputBatch&)> onLines,
               std::function<void(const QString& error)> onEnd);
    ~InputLines(); // nothing is handed over after this
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // Reads standard input to its end.
    void readStandardInput();

    // Reads `path` as another program writes it: waits for it to appear and, at the end of a regular
    // file, for more, so it never ends by itself; a pipe ends when its writer closes it. A regular file
    // that shrinks or whose start changes (a new run truncated it, or put another in its place) is read
    // again from its start.
    void followFile(const QString& path);

    // What the reading thread shares with this object, which it may outlive.
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace vantrel::partnertool
