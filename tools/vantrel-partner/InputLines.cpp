#include "tools/vantrel-partner/InputLines.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include "platform/Console.h"

namespace vantrel::partnertool {

namespace {

using namespace std::chrono_literals;

// How often a file that is not there yet, or has nothing new yet, is looked at again.
constexpr auto FollowInterval = 100ms;

// A file's read stops at its end, and standard input's when nothing more is there yet. A pipe given by
// its path is read through QFile, whose read would wait for the whole chunk, so a byte at a time: a
// line is handed over as soon as its LF came.
constexpr qint64 Chunk = 64 * 1024;

// How much of a followed file's start is kept to know it again: a run's first line carries the time
// it started, to the millisecond, so a new run's file starts differently.
constexpr qsizetype StartKept = 256;

qsizetype Cost(const InputBatch& batch) {
    qsizetype cost = 0;
    for (const QByteArray& line : batch.lines)
        cost += line.size() + InputLines::LineCost;
    return cost;
}

} // namespace

void LineSplitter::feed(QByteArrayView bytes, InputBatch& out) {
    while (!bytes.isEmpty()) {
        const qsizetype end = bytes.indexOf('\n');
        const QByteArrayView part = end < 0 ? bytes : bytes.first(end);
        if (!m_dropping && m_line.size() + part.size() > MaxLineLength) {
            m_dropping = true;
            m_line = QByteArray(); // gives its memory back
            ++out.overlongLines;
        }
        if (!m_dropping)
            m_line.append(part);
        if (end < 0)
            return;
        take(out);
        bytes = bytes.sliced(end + 1);
    }
}

void LineSplitter::finish(InputBatch& out) {
    if (!m_line.isEmpty())
        take(out);
}

void LineSplitter::take(InputBatch& out) {
    QByteArray line = std::exchange(m_line, {});
    if (!std::exchange(m_dropping, false)) {
        if (line.endsWith('\r'))
            line.chop(1);
        out.lines.append(std::move(line));
    }
}

struct InputLines::Shared {
    QObject* receiver = nullptr;
    std::function<void(const InputBatch&)> onLines;
    std::function<void(const QString&)> onEnd;

    std::mutex mutex; // guards everything below
    std::condition_variable drained;
    bool closed = false;
    InputBatch pending;
    qsizetype pendingCost = 0;
    std::optional<QString> end; // the input ended, with this error text
    bool handOverPosted = false;

    bool isClosed() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

namespace {

using Shared = std::shared_ptr<InputLines::Shared>;

// Runs on the receiver's thread: takes all that is pending at once.
void HandOver(const Shared& shared) {
    InputBatch batch;
    std::optional<QString> end;
    {
        std::lock_guard lock(shared->mutex);
        shared->handOverPosted = false;
        if (shared->closed)
            return;
        batch = std::exchange(shared->pending, {});
        shared->pendingCost = 0;
        end = std::exchange(shared->end, std::nullopt);
    }
    shared->drained.notify_all();
    if (!batch.lines.isEmpty() || batch.overlongLines > 0 || batch.rewrittenAt >= 0)
        shared->onLines(batch);
    if (end && !shared->isClosed())
        shared->onEnd(*end);
}

// Caller holds the lock.
void PostHandOver(const Shared& shared) {
    if (std::exchange(shared->handOverPosted, true))
        return;
    QMetaObject::invokeMethod(
        shared->receiver, [shared] { HandOver(shared); }, Qt::QueuedConnection);
}

// Adds `batch` to what waits for the receiver, first waiting while that is at its bound. False once
// the receiver is gone.
bool Pass(const Shared& shared, InputBatch& batch, bool rewritten = false) {
    std::unique_lock lock(shared->mutex);
    shared->drained.wait(lock,
                         [&] { return shared->closed || shared->pendingCost < InputLines::MaxPendingBytes; });
    if (shared->closed)
        return false;
    if (batch.lines.isEmpty() && batch.overlongLines == 0 && !rewritten)
        return true;
    InputBatch& pending = shared->pending;
    if (rewritten)
        pending.rewrittenAt = pending.lines.size();
    shared->pendingCost += Cost(batch);
    pending.lines.append(std::move(batch.lines));
    pending.overlongLines += batch.overlongLines;
    batch = {};
    PostHandOver(shared);
    return true;
}

void PassEnd(const Shared& shared, const QString& error) {
    std::lock_guard lock(shared->mutex);
    if (shared->closed)
        return;
    shared->end = error;
    PostHandOver(shared);
}

// Reads an input to its end, `read` bytes at a time (the count; 0 at the end, -1 on an error);
// `error` says what went wrong.
void ReadToEnd(const Shared& shared, const std::function<qint64(char*, qint64)>& read, qint64 chunk,
               const std::function<QString()>& error) {
    LineSplitter splitter;
    InputBatch batch;
    QByteArray buffer(chunk, Qt::Uninitialized);
    qint64 got = 0;
    while ((got = read(buffer.data(), chunk)) > 0) {
        splitter.feed(QByteArrayView(buffer.constData(), got), batch);
        if (!Pass(shared, batch))
            return;
    }
    const QString failure = got < 0 ? error() : QString(); // before anything else can change errno
    splitter.finish(batch);
    if (Pass(shared, batch))
        PassEnd(shared, failure);
}

// Whether the file at `path` is no longer the one read to `offset`, whose first bytes were `start`.
bool Rewritten(const QString& path, qint64 offset, const QByteArray& start) {
    QFile now(path);
    if (!now.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return true;
    return now.size() < offset || now.read(start.size()) != start;
}

// Follows the regular file `input` at `path` until it is rewritten (true) or the receiver is gone.
bool FollowUntilRewritten(const Shared& shared, QFile& input, const QString& path) {
    LineSplitter splitter;
    InputBatch batch;
    QByteArray buffer(Chunk, Qt::Uninitialized);
    QByteArray start;
    qint64 offset = 0;
    while (true) {
        const qint64 got = input.read(buffer.data(), Chunk);
        if (got < 0) {
            PassEnd(shared, input.errorString());
            return false;
        }
        if (got > 0) {
            const QByteArrayView bytes(buffer.constData(), got);
            start.append(bytes.first(std::min<qint64>(got, StartKept - start.size())));
            offset += got;
            splitter.feed(bytes, batch);
            if (!Pass(shared, batch))
                return false;
            continue;
        }
        if (shared->isClosed())
            return false;
        std::this_thread::sleep_for(FollowInterval);
        // Before reading on: a new run's file read from where the old one ended would hand over the
        // middle of the new run.
        if (Rewritten(path, offset, start))
            return true;
    }
}

} // namespace

InputLines::InputLines(QObject* receiver, std::function<void(const InputBatch&)> onLines,
                       std::function<void(const QString& error)> onEnd)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->receiver = receiver;
    m_shared->onLines = std::move(onLines);
    m_shared->onEnd = std::move(onEnd);
}

InputLines::~InputLines() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
    }
    m_shared->drained.notify_all();
}

void InputLines::readStandardInput() {
    std::thread([shared = m_shared] {
        ReadToEnd(shared, platform::ReadStandardInput, Chunk, [] { return qt_error_string(errno); });
    }).detach();
}

void InputLines::followFile(const QString& path) {
    std::thread([shared = m_shared, path] {
        for (bool rewritten = false;; rewritten = true) {
            while (!QFileInfo::exists(path)) {
                if (shared->isClosed())
                    return;
                std::this_thread::sleep_for(FollowInterval);
            }
            QFile input(path);
            if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                PassEnd(shared, input.errorString());
                return;
            }
            if (!QFileInfo(path).isFile()) {
                ReadToEnd(
                    shared, [&](char* buffer, qint64 size) { return input.read(buffer, size); }, 1,
                    [&] { return input.errorString(); });
                return;
            }
            InputBatch none;
            if (rewritten && !Pass(shared, none, true))
                return;
            if (!FollowUntilRewritten(shared, input, path))
                return;
        }
    }).detach();
}

} // namespace vantrel::partnertool
