#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

#include <cstdint>
#include <utility>

#include <QCoreApplication>
#include <QLocale>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include "Commons/Helpers.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"
#include "relay/RelayProtocol.h"
#include "VantrelDeliveryMain/DeliveryMessages.h"
#include "VantrelDeliveryMain/Pages.h"

namespace vantrel {

namespace {

// The partner program has to come back within this time after the listener reopened.
constexpr std::uint32_t ReconnectLimitMs = 5000;

// In the duplicated-order test: both copies are out before the first verdict is looked at.
constexpr unsigned long DuplicatePauseMs = 1000;
// In the callback check: the client gets time to show each callback on its own.
constexpr unsigned long CallbackPauseMs = 200;

constexpr int CallbackCloseCountdown = 3;
constexpr int DoubleTabbedOrders = 2;

void CheckIndex(qsizetype count, int index) {
    if (index < 0 || index >= count)
        throw Error(QStringLiteral("List index out of bounds (%1)").arg(index));
}

template <typename T> const T& ItemAt(const QList<T>& list, int index) {
    CheckIndex(list.size(), index);
    return list.at(index);
}

// Sample data that failed to load draws like empty lists.
const QList<TAddress>& AddressesOf(const TSampleData* data) {
    static const QList<TAddress> none;
    return data ? data->AddressList() : none;
}

const QList<TMenu>& MenusOf(const TSampleData* data) {
    static const QList<TMenu> none;
    return data ? data->MenuList() : none;
}

void PauseWindow(unsigned long ms) {
    QThread::msleep(ms);
}

void HandlePendingEvents() {
    QCoreApplication::processEvents();
}

// Enabling a running timer leaves its ticks where they were; QTimer::start() would restart it.
void EnableTimer(QTimer* timer) {
    if (!timer->isActive())
        timer->start();
}

} // namespace

void TfrmVantrelDeliveryMain::setTickSource(TickSource source) {
    FTickCount = std::move(source);
    FProtocol.setTickSource(FTickCount ? FTickCount : TickSource(platform::TickCount));
}

std::uint32_t TfrmVantrelDeliveryMain::tickNow() const {
    return FTickCount ? FTickCount() : platform::TickCount();
}

// --- The order draw -------------------------------------------------------------------------------

// Never the last entry of a list: count - 1 possible values, 0 with a single entry.
int TfrmVantrelDeliveryMain::drawIndex(int count) const {
    return platform::RandomBelow(count - 1);
}

TfrmVantrelDeliveryMain::Order TfrmVantrelDeliveryMain::drawOrder() const {
    const auto& addresses = AddressesOf(FSampleData.get());
    const TAddress& address = ItemAt(addresses, drawIndex(static_cast<int>(addresses.size())));
    const auto& menus = MenusOf(FSampleData.get());
    const TMenu& menu = ItemAt(menus, drawIndex(static_cast<int>(menus.size())));
    return Order{menu, address};
}

// A broadcast without a signed-in client sends nothing; that is not a failure of the test step.
int TfrmVantrelDeliveryMain::pushMessage(const QString& message) {
    return RelayServer.BroadcastMessage(message);
}

bool TfrmVantrelDeliveryMain::isListed(const QString& orderNo) const {
    return FOrderList && FOrderList->contains(orderNo, Qt::CaseInsensitive);
}

void TfrmVantrelDeliveryMain::removeListed(const QString& orderNo) {
    if (!FOrderList)
        return;
    for (qsizetype i = 0; i < FOrderList->size(); ++i) {
        if (FOrderList->at(i).compare(orderNo, Qt::CaseInsensitive) == 0) {
            FOrderList->removeAt(i);
            return;
        }
    }
}

// --- The start buttons ----------------------------------------------------------------------------

void TfrmVantrelDeliveryMain::btnCTestClick() {
    const Order order = drawOrder();
    CloseCountdown = CallbackCloseCountdown;
    pushOrder(order.address.OrderNo, MakeNewDeliveryMessage(order.menu, order.address, false));
}

void TfrmVantrelDeliveryMain::sBitBtn1Click() {
    const Order order = drawOrder();
    FOrderList->append(order.address.OrderNo);
    pushOrder(order.address.OrderNo, MakeNewDeliveryMessage(order.menu, order.address, false));
}

void TfrmVantrelDeliveryMain::sBitBtn2Click() {
    const Order order = drawOrder();
    FOrderList->append(order.address.OrderNo);
    pushOrder(order.address.OrderNo, MakeNewDeliveryMessage(order.menu, order.address, false));
    // The window's thread sleeps on purpose: verdicts handed over meanwhile wait, so the client has
    // both copies before the first verdict is handled.
    PauseWindow(DuplicatePauseMs);
    pushOrder(order.address.OrderNo, MakeNewDeliveryMessage(order.menu, order.address, false));
}

void TfrmVantrelDeliveryMain::sBitBtn3Click() {
    const Order order = drawOrder();
    FOrderList->append(order.address.OrderNo);
    pushOrder(order.address.OrderNo, MakeNewDeliveryMessage(order.menu, order.address, true));
}

void TfrmVantrelDeliveryMain::btnCDTStartTestClick() {
    const auto& addresses = AddressesOf(FSampleData.get());
    const auto count = static_cast<int>(addresses.size());
    const int start = drawIndex(count);
    CheckIndex(count, start); // an empty list fails here, before anything goes out
    FDoubleTabbedCount = DoubleTabbedOrders;
    for (int k = 0; k < DoubleTabbedOrders; ++k) {
        const TAddress& address = addresses.at((start + k) % count);
        const auto& menus = MenusOf(FSampleData.get());
        const TMenu& menu = ItemAt(menus, drawIndex(static_cast<int>(menus.size())));
        FOrderList->append(address.OrderNo);
        pushOrder(address.OrderNo, MakeNewDeliveryMessage(menu, address, false));
    }
}

void TfrmVantrelDeliveryMain::sBitBtn4Click() {
    const Order order = drawOrder();
    pushOrder(order.address.OrderNo, MakeNewDeliveryMessage(order.menu, order.address, false));
}

// --- Reactions to client events -------------------------------------------------------------------

void TfrmVantrelDeliveryMain::SetConnected(bool connected) {
    if (connected) {
        SetConnectedAt(tickNow());
        return;
    }
    // Any connection's end comes here, the partner's or another's; the link log's row tells which.
    recordEvent(QStringLiteral("연결 끊김"));
    switch (FCurrentPageIndex) {
    case TPageIndex::piInitService:
        ui->chkISConnected->setChecked(false);
        break;
    case TPageIndex::piCheckReconnect:
        EnableTimer(tmCheckReconnected); // still counting from the same reopening
        break;
    case TPageIndex::piFinalizeService:
        ui->chkFSDone->setChecked(true);
        break;
    default:
        break;
    }
    refreshVerdict();
}

void TfrmVantrelDeliveryMain::SetConnectedAt(std::uint32_t handshakeTick) {
    if (!FFirstHandshake)
        FFirstHandshake = QDateTime::currentDateTimeUtc();
    recordEvent(QStringLiteral("파트너 접속 (핸드셰이크 수락)"));
    switch (FCurrentPageIndex) {
    case TPageIndex::piInitService:
        ui->chkISConnected->setChecked(true);
        break;
    case TPageIndex::piCheckReconnect: {
        // Read at the handshake itself, not here: the clock's last tick may be up to 10 ms old (or from
        // an earlier run when the client came back before its first tick), and this reaction may have
        // waited behind other events of this thread.
        tmCheckReconnected->stop();
        ReconnectLastTick = handshakeTick;
        const std::uint32_t elapsed = ReconnectLastTick - ReconnectStartTick;
        showReconnectTime(elapsed);
        FReconnectedInTime = elapsed < ReconnectLimitMs;
        ui->btnNext->setEnabled(FReconnectedInTime);
        currentProgress().reconnectTime = ui->lbCountDown->text();
        recordEvent(QStringLiteral("재접속 %1초").arg(ui->lbCountDown->text()));
        if (!FReconnectedInTime)
            recordMismatch(Mismatch::LateReconnect, {ui->lbCountDown->text()});
        break;
    }
    case TPageIndex::piCheckCallback:
        // The partner came back before the listener closed: its disconnected callback had run.
        if (currentProgress().callbacks.test(static_cast<std::size_t>(CallbackSign::dropDelivered)))
            recordEvent(QStringLiteral("연결이 끊긴 뒤 다시 접속함"));
        break;
    default:
        break;
    }
    refreshVerdict();
}

// On a page that checks order numbers, one this run never pushed; other pages take any.
bool TfrmVantrelDeliveryMain::isForeignOrder(const QString& orderNo) const {
    return pageEntry(FCurrentPageIndex).checksOrderNumbers &&
           !FRunOrders.contains(orderNo, Qt::CaseInsensitive);
}

// What a page does not accept is recorded for its verdict line; the boxes keep their own rules.
void TfrmVantrelDeliveryMain::checkVerdict(const QString& orderNo, bool status) {
    recordEvent(QStringLiteral("주문 %1 응답: %2")
                    .arg(orderNo, status ? QStringLiteral("수락(true)") : QStringLiteral("거부(false)")));
    const bool foreign = isForeignOrder(orderNo);
    if (foreign)
        recordMismatch(Mismatch::UnlistedVerdict, {orderNo, OrderListText(*FOrderList)});
    switch (FCurrentPageIndex) {
    case TPageIndex::piCheckCallback:
        currentProgress().callbacks.set(static_cast<std::size_t>(CallbackSign::verdictArrived));
        break;
    case TPageIndex::piCheckDuplicatedOrder: {
        // The first copy is accepted; accepting another while the order is held is the fault.
        if (foreign || !status)
            break;
        QStringList& accepted = currentProgress().accepted;
        accepted << orderNo;
        if (accepted.count(orderNo) >= 2 && isListed(orderNo))
            recordMismatch(Mismatch::DuplicateAccepted, {orderNo});
        break;
    }
    default:
        break;
    }
}

void TfrmVantrelDeliveryMain::SetNewDeliveryStatus(const QString& orderNo, bool status) {
    checkVerdict(orderNo, status);
    switch (FCurrentPageIndex) {
    case TPageIndex::piCheckCallback:
        runCallbackCheck(orderNo);
        break;
    case TPageIndex::piCheckNewOrder:
        if (isListed(orderNo))
            ui->chkNONewOrder->setChecked(true);
        break;
    case TPageIndex::piCheckDuplicatedOrder:
        if (isListed(orderNo) && !status)
            ui->chkCDOProcessOrder->setChecked(true);
        break;
    case TPageIndex::piIncompletedOrder:
        if (isListed(orderNo))
            ui->chkIOProcessOrder->setChecked(true);
        break;
    case TPageIndex::piCheckDoubleTabbed:
        if (isListed(orderNo))
            --FDoubleTabbedCount;
        if (FDoubleTabbedCount == 0)
            ui->chkCDTProcessOrder->setChecked(true);
        break;
    default:
        break;
    }
    refreshVerdict();
}

void TfrmVantrelDeliveryMain::SetOrderCompleted(const QString& orderNo) {
    const bool listed = isListed(orderNo);
    recordEvent(QStringLiteral("주문 %1 완료처리").arg(orderNo));
    if (isForeignOrder(orderNo))
        recordMismatch(Mismatch::UnlistedCompletion, {orderNo, OrderListText(*FOrderList)});
    switch (FCurrentPageIndex) {
    case TPageIndex::piCheckNewOrder:
        if (listed) {
            removeListed(orderNo);
            ui->chkNODoneOrder->setChecked(true);
        }
        break;
    case TPageIndex::piCheckDuplicatedOrder:
        if (listed)
            removeListed(orderNo);
        ui->chkCDODoneOrder->setChecked(listed);
        break;
    case TPageIndex::piIncompletedOrder:
        if (listed) {
            removeListed(orderNo);
            ui->chkIODoneOrder->setChecked(true);
        }
        break;
    case TPageIndex::piCheckDoubleTabbed:
        if (listed) {
            removeListed(orderNo);
            if (FOrderList->isEmpty())
                ui->chkCDTDoneOrder->setChecked(true);
        }
        break;
    default:
        break;
    }
    pushMessage(MakeDoneDeliveryMessage(orderNo));
    refreshVerdict();
}

void TfrmVantrelDeliveryMain::SetDeliveryStatus(const commons::JsonValue& request) {
    const QString orderNo = commons::GetPairText(request.find(u"orderNo"));
    const QString statusText = commons::GetPairText(request.find(u"deliveryStatus"));
    const auto status = relay::TextToDeliveryStatus(statusText);
    recordEvent(QStringLiteral("주문 %1 배송 상태: %2").arg(orderNo, statusText));
    if (!status) {
        recordMismatch(Mismatch::BadDeliveryState, {statusText, orderNo});
        return;
    }
    switch (*status) {
    case relay::TDeliveryStatus::DS_RIDER_ASSIGNED:
        ui->chkRiderAssigned->setChecked(true);
        break;
    case relay::TDeliveryStatus::DS_PICKUP_COMPLETED:
        ui->chkPickupCompleted->setChecked(true);
        break;
    case relay::TDeliveryStatus::DS_DELIVERY_COMPLETED:
        ui->chkDeliveryCompleted->setChecked(true);
        pushMessage(MakeDoneDeliveryMessage(orderNo));
        break;
    }
    refreshVerdict();
}

// The client sees a new order, a status change of it and, a few seconds later, a dropped connection,
// one after another, so the operator can watch each of its three callbacks.
void TfrmVantrelDeliveryMain::runCallbackCheck(const QString& orderNo) {
    ++FCallbackCheckDepth;
    const auto leave = qScopeGuard([this] {
        if (--FCallbackCheckDepth == 0 && FCloseWhenIdle)
            QTimer::singleShot(0, this, &QWidget::close);
    });
    PauseWindow(CallbackPauseMs);
    HandlePendingEvents();
    const QString done = MakeDoneDeliveryMessage(orderNo);
    HandlePendingEvents();
    if (pushMessage(done) > 0) {
        currentProgress().callbacks.set(static_cast<std::size_t>(CallbackSign::doneDelivered));
        recordEvent(QStringLiteral("주문 %1 완료 메시지 전송").arg(orderNo));
    }
    HandlePendingEvents();
    PauseWindow(CallbackPauseMs);
    HandlePendingEvents();
    EnableTimer(tmCloseConnection);
}

// --- The drop-and-reconnect timers ----------------------------------------------------------------

void TfrmVantrelDeliveryMain::tmCloseConnectionTimer() {
    --CloseCountdown;
    if (CloseCountdown > 0)
        return;
    if (FCurrentPageIndex == TPageIndex::piCheckCallback) {
        // A tick handled inside the callback check's event pump runs while that verdict's connection
        // waits for the check to return; closing would wait for that connection, which waits for us.
        // The next tick closes instead.
        if (FCallbackCheckDepth > 0)
            return;
        if (RelayServer.IsAuthenticated())
            currentProgress().callbacks.set(static_cast<std::size_t>(CallbackSign::dropDelivered));
        RelayServer.close();
        recordEvent(QStringLiteral("리스너를 닫아 연결을 끊음"));
        emit listenerClosed(FCurrentPageIndex);
    } else if (FCurrentPageIndex == TPageIndex::piCheckReconnect) {
        ReconnectStartTick = tickNow();
        PageProgress& course = currentProgress();
        try {
            RelayServer.open();
        } catch (const Error& error) {
            // The error box follows as for any tick, and this timer stays on, so the next tick tries
            // again; until one succeeds the page says why the partner cannot come back.
            if (course.mismatch != Mismatch::ReopenFailed)
                recordMismatch(Mismatch::ReopenFailed,
                               {QString::number(RelayServer.port()), error.message()});
            throw;
        }
        if (course.mismatch == Mismatch::ReopenFailed) {
            course.mismatch.reset();
            course.mismatchText.clear();
            refreshVerdict();
        }
        EnableTimer(tmCheckReconnected);
        recordEvent(QStringLiteral("리스너를 다시 엶 (포트 %1)").arg(RelayServer.port()));
        emit listenerOpened(FCurrentPageIndex, RelayServer.port());
    }
    tmCloseConnection->stop();
}

void TfrmVantrelDeliveryMain::tmCheckReconnectedTimer() {
    ReconnectLastTick = tickNow();
    showReconnectTime(ReconnectLastTick - ReconnectStartTick);
}

// Seconds with exactly two decimals, rounded half up, in the operator's decimal separator; no digit
// grouping, however large the figure.
void TfrmVantrelDeliveryMain::showReconnectTime(std::uint32_t elapsedMs) {
    const std::uint64_t centiseconds = (std::uint64_t{elapsedMs} + 5) / 10;
    const QString text = QString::number(centiseconds / 100) + QLocale().decimalPoint() +
                         QStringLiteral("%1").arg(centiseconds % 100, 2, 10, QLatin1Char('0'));
    ui->lbCountDown->setText(text);
}

} // namespace vantrel
