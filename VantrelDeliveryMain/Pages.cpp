#include "VantrelDeliveryMain/Pages.h"

namespace vantrel {

const std::array<TfrmVantrelDeliveryMain::PageEntry, PageCount>& TfrmVantrelDeliveryMain::pageTable() {
    using T = TfrmVantrelDeliveryMain;
    using F = PageEntry::Form;
    // In the order of TPageIndex; the report's lines and the file's pairs follow it.
    static const std::array<PageEntry, PageCount> table{{
        {.page = TPageIndex::piStartTest, .title = &F::lbStartTestTitle, .rule = NextRule::none},
        {.page = TPageIndex::piInitService,
         .title = &F::lbInitServiceTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkISConnected},
         .boxClick = &T::chkISConnectedClick,
         .reportLabel = QStringLiteral("Service 초기화"),
         .inResultFile = true},
        {.page = TPageIndex::piCheckCallback,
         .title = &F::lbCheckCallbackTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkCOnNewDeliveryFunc, &F::chkCOnStatusChangedProc, &F::chkCOnDisconnectedProc},
         .operatorTicks = true,
         .boxClick = &T::chkCOnNewDeliveryFuncClick,
         .startButton = &F::btnCTest,
         .startClick = &T::btnCTestClick,
         .reportLabel = QStringLiteral("Callback 함수 확인"),
         .inResultFile = true},
        {.page = TPageIndex::piCheckReconnect,
         .title = &F::lbCheckReconnectTitle,
         .rule = NextRule::reconnectedInTime,
         .reportLabel = QStringLiteral("재접속 확인"),
         .reportValue = ReportValue::reconnectTime,
         .inResultFile = true},
        {.page = TPageIndex::piCheckNewOrder,
         .title = &F::lbCheckNewOrderTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkNONewOrder, &F::chkNODoneOrder},
         .boxClick = &T::chkNONewOrderClick,
         .startButton = &F::sBitBtn1,
         .startClick = &T::sBitBtn1Click,
         .reportLabel = QStringLiteral("주문생성 확인"),
         .inResultFile = true},
        {.page = TPageIndex::piCheckDuplicatedOrder,
         .title = &F::lbCheckDuplicatedOrderTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkCDOProcessOrder, &F::chkCDODoneOrder},
         .boxClick = &T::chkCDOProcessOrderClick,
         .startButton = &F::sBitBtn2,
         .startClick = &T::sBitBtn2Click,
         .reportLabel = QStringLiteral("중복된 주문 처리"),
         .inResultFile = true},
        {.page = TPageIndex::piIncompletedOrder,
         .title = &F::lbIncompletedOrderTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkIOProcessOrder, &F::chkIODoneOrder},
         .boxClick = &T::chkIOProcessOrderClick,
         .startButton = &F::sBitBtn3,
         .startClick = &T::sBitBtn3Click,
         .reportLabel = QStringLiteral("누락된 주문정보"),
         .inResultFile = true},
        {.page = TPageIndex::piCheckDoubleTabbed,
         .title = &F::lbCheckDoubleTabbedTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkCDTProcessOrder, &F::chkCDTDoneOrder},
         .boxClick = &T::chkCDTProcessOrderClick,
         .startButton = &F::btnCDTStartTest,
         .startClick = &T::btnCDTStartTestClick,
         .reportLabel = QStringLiteral("연속된 주문처리"),
         .inResultFile = true},
        // The result file has no pair for this page, although the report has a line.
        {.page = TPageIndex::piUpdateDeliveryStatus,
         .title = &F::lbUpdateDeliveryStatusTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkRiderAssigned, &F::chkPickupCompleted, &F::chkDeliveryCompleted},
         .boxClick = &T::chkRiderAssignedClick,
         .startButton = &F::sBitBtn4,
         .startClick = &T::sBitBtn4Click,
         .reportLabel = QStringLiteral("라이더 상태변경")},
        {.page = TPageIndex::piFinalizeService,
         .title = &F::lbFinalizeServiceTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkFSDone},
         .boxClick = &T::chkFSDoneClick,
         .reportLabel = QStringLiteral("Finalize Service"),
         .inResultFile = true},
        {.page = TPageIndex::piReport, .title = &F::lbReportTitle, .rule = NextRule::none},
    }};
    return table;
}

const TfrmVantrelDeliveryMain::PageEntry& TfrmVantrelDeliveryMain::pageEntry(TPageIndex page) {
    const PageEntry& entry = pageTable().at(static_cast<std::size_t>(page));
    Q_ASSERT(entry.page == page);
    return entry;
}

} // namespace vantrel
