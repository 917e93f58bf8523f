#pragma once

#include <chrono>
#include <memory>

#include <QJsonObject>
#include <QString>

namespace vantrel {

// The run's progress as JSON Lines, for a partner's script to act in step, written on a thread of its
// own: a reader that stops reading fills its pipe, and the write that then blocks must not stop the
// window's timers. A reader that falls far behind loses events rather than the run (see write).
class EventStream {
public:
    // `path`: empty for no stream, "-" for standard output. Throws Error when the file cannot be opened.
    explicit EventStream(const QString& path);
    // Never waits for the writer: one still blocked on a reader that never reads is left to the end of
    // the process.
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Queues one line with "event", "time" and `fields`. Past MaxQueuedBytes not yet taken by the
    // reader, later events are dropped until it catches up; it then gets one "eventsDropped" line with
    // their "count". The last event of a run (`final`) is always queued.
    void write(const QString& event, QJsonObject fields = {}, bool final = false);

    // Waits up to `limit` for the reader to take every queued line. Empty when it did, else what went
    // wrong, for the operator: the reader left, stopped reading, or the file could not be written.
    QString finish(std::chrono::milliseconds limit);

    static constexpr qsizetype MaxQueuedBytes = 1 << 20;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace vantrel
