/*
 * Writes JSON Lines events to a file or standard output from a detached writer thread, so callers
 * never block on the output. write queues a line under the shared mutex. The thread takes one line
 * at a time, writes it unlocked, and notifies. finish waits on the same condition variable until
 * the queue is drained or a write has failed.
 */
#include "VantrelDelivery/EventStream.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include "platform/Error.h"

namespace vantrel {

// Shared by the EventStream and its writer thread, so a thread still blocked in a write keeps it
// alive after destruction.
struct EventStream::Shared {
    QFile file; // the writer thread's alone once it started
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> queue;
    // Lowered only after a write returns, so it still counts the line in flight.
    qsizetype queuedBytes = 0;
    // Lets finish tell an emptied queue from a last line still being written.
    bool writing = false;
    qint64 dropped = 0;
    QString failure; // set once by the writer; nothing more is written then
};

namespace {

// `insert` replaces, so "event" and "time" override same-named keys in `fields`.
QByteArray Line(const QString& event, QJsonObject fields) {
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    return QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

EventStream::EventStream(const QString& path) {
    // A null m_shared makes write and finish do nothing.
    if (path.isEmpty())
        return;
    m_shared = std::make_shared<Shared>();
    QFile& file = m_shared->file;
    // Unbuffered on the descriptor: nothing is left in the C library's buffer for the exit to flush
    // into a pipe that nobody reads.
    const bool opened = path == QStringLiteral("-")
                            ? file.open(fileno(stdout), QIODevice::WriteOnly | QIODevice::Unbuffered)
                            : (file.setFileName(path),
                               file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
    if (!opened)
        throw Error(QStringLiteral("Cannot write the events to %1: %2").arg(path, file.errorString()));
    std::thread([shared = m_shared] {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->changed.wait(lock, [&] { return !shared->queue.empty(); });
            const QByteArray line = std::move(shared->queue.front());
            shared->queue.pop_front();
            shared->writing = true;
            // Unlocked during the write so write() can keep queueing while the file blocks.
            lock.unlock();
            const bool written = shared->file.write(line) == line.size();
            lock.lock();
            shared->writing = false;
            shared->queuedBytes -= line.size();
            if (!written) {
                shared->failure = shared->file.errorString();
                // After a failure nothing more is queued (see write), and finish's wait ends at
                // once.
                shared->queue.clear();
                shared->queuedBytes = 0;
            }
            shared->changed.notify_all();
        }
    }).detach();
}

EventStream::~EventStream() = default;

void EventStream::write(const QString& event, QJsonObject fields, bool final) {
    if (!m_shared)
        return;
    QByteArray line = Line(event, std::move(fields));
    const std::lock_guard lock(m_shared->mutex);
    if (!m_shared->failure.isEmpty())
        return;
    // With 1048000 bytes queued, a 600-byte line exceeds 1048576 and is dropped; `final` lines
    // skip this check.
    if (!final && m_shared->queuedBytes + line.size() > MaxQueuedBytes) {
        ++m_shared->dropped;
        return;
    }
    // The notice goes ahead of the first line accepted after the gap.
    if (m_shared->dropped > 0) {
        QByteArray notice =
            Line(QStringLiteral("eventsDropped"), QJsonObject{{QStringLiteral("count"), m_shared->dropped}});
        m_shared->dropped = 0;
        m_shared->queuedBytes += notice.size();
        m_shared->queue.push_back(std::move(notice));
    }
    m_shared->queuedBytes += line.size();
    m_shared->queue.push_back(std::move(line));
    m_shared->changed.notify_all();
}

QString EventStream::finish(std::chrono::milliseconds limit) {
    if (!m_shared)
        return {};
    std::unique_lock lock(m_shared->mutex);
    // wait_for returns the predicate's result, false only on timeout.
    const bool drained = m_shared->changed.wait_for(lock, limit, [&] {
        return !m_shared->failure.isEmpty() || (m_shared->queue.empty() && !m_shared->writing);
    });
    // Checked first because a failure also empties the queue.
    if (!m_shared->failure.isEmpty())
        return QStringLiteral("the reader left or the file could not be written (%1)").arg(m_shared->failure);
    if (!drained)
        return QStringLiteral("the reader stopped reading; %1 bytes of events were not delivered")
            .arg(m_shared->queuedBytes);
    return {};
}

} // namespace vantrel
