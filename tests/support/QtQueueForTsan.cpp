#include "tests/support/QtQueueForTsan.h"

#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <QCoreApplication>
#include <QThread>

// Debian's Qt is not built with ThreadSanitizer, so the lock that orders a post to a thread's event queue
// before its delivery is out of its sight. A task's captures, written by the posting thread and read by
// the receiving one, then look like a race whenever the receiving thread finds the task without first
// reading the queue's wake-up descriptor, which ThreadSanitizer does see; on a busy machine that happens.
// The two ways our code posts are defined here, in front of Qt's own definitions, and release the
// receiving thread's token before handing on to Qt; every event a thread is given acquires its own
// token first, as taking the queue's lock does.

namespace {

template <typename Function> Function QtDefinition(const char* symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

void ReleaseToThreadOf(const QObject* receiver) {
    if (receiver)
        __tsan_release(receiver->thread());
}

bool AcquireBeforeDelivery(void**) {
    __tsan_acquire(QThread::currentThread());
    return false; // the event goes on to its receiver
}

} // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    static const auto qt = QtDefinition<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType,
                                                 void*)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    ReleaseToThreadOf(object);
    return qt(object, slot, type, ret);
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
    static const auto qt =
        QtDefinition<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    ReleaseToThreadOf(receiver);
    qt(receiver, event, priority);
}

namespace vantrel::test {

void ShowQtsQueuesToThreadSanitizer() {
    QInternal::registerCallback(QInternal::EventNotifyCallback, AcquireBeforeDelivery);
}

} // namespace vantrel::test

#else

namespace vantrel::test {

void ShowQtsQueuesToThreadSanitizer() {}

} // namespace vantrel::test

#endif
