#include "tools/vantrel-partner/InputLines.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

namespace vantrel::partnertool {

namespace {

using namespace std::chrono_literals;

// How often a file that is not there yet, or has nothing new yet, is looked at again.
constexpr auto FollowInterval = 100ms;

// Standard input's descriptor on every system.
constexpr int StandardInputDescriptor = 0;

} // namespace

struct InputLines::Shared {
    QObject* receiver = nullptr;
    std::function<void(const QByteArray&)> onLine;
    std::function<void(const QString&)> onEnd;
    std::mutex mutex; // guards `closed` and every hand-over
    bool closed = false;

    bool isClosed() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

namespace {

using Shared = std::shared_ptr<InputLines::Shared>;

void Hand(const Shared& shared, std::function<void(InputLines::Shared&)> call) {
    std::lock_guard lock(shared->mutex);
    if (shared->closed)
        return;
    QMetaObject::invokeMethod(
        shared->receiver,
        [shared, call = std::move(call)] {
            if (!shared->isClosed())
                call(*shared);
        },
        Qt::QueuedConnection);
}

void HandLine(const Shared& shared, QByteArray line) {
    if (line.endsWith('\r'))
        line.chop(1);
    Hand(shared, [line](InputLines::Shared& to) { to.onLine(line); });
}

void HandEnd(const Shared& shared, const QString& error) {
    Hand(shared, [error](InputLines::Shared& to) { to.onEnd(error); });
}

// One byte a read: a read never waits for more than there is, whatever the descriptor is. `follow`:
// the end of the input is only the end for now.
void ReadLines(const Shared& shared, QFile& input, bool follow) {
    QByteArray line;
    char byte = 0;
    qint64 got = 0;
    while (true) {
        got = input.read(&byte, 1);
        if (got == 1) {
            if (byte == '\n')
                HandLine(shared, std::exchange(line, {}));
            else
                line.append(byte);
            continue;
        }
        if (got < 0 || !follow)
            break;
        if (shared->isClosed())
            return;
        std::this_thread::sleep_for(FollowInterval);
    }
    if (!line.isEmpty())
        HandLine(shared, line);
    HandEnd(shared, got < 0 ? input.errorString() : QString());
}

} // namespace

InputLines::InputLines(QObject* receiver, std::function<void(const QByteArray&)> onLine,
                       std::function<void(const QString& error)> onEnd)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->receiver = receiver;
    m_shared->onLine = std::move(onLine);
    m_shared->onEnd = std::move(onEnd);
}

InputLines::~InputLines() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
}

void InputLines::readStandardInput() {
    std::thread([shared = m_shared] {
        QFile input;
        if (input.open(StandardInputDescriptor, QIODevice::ReadOnly | QIODevice::Unbuffered))
            ReadLines(shared, input, false);
        else
            HandEnd(shared, input.errorString());
    }).detach();
}

void InputLines::followFile(const QString& path) {
    std::thread([shared = m_shared, path] {
        while (!QFileInfo::exists(path)) {
            if (shared->isClosed())
                return;
            std::this_thread::sleep_for(FollowInterval);
        }
        QFile input(path);
        if (input.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            ReadLines(shared, input, QFileInfo(path).isFile());
        else
            HandEnd(shared, input.errorString());
    }).detach();
}

} // namespace vantrel::partnertool
