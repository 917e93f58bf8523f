/*
 * Holds the wizard's page table as one static array in TPageIndex order, a lookup that checks the
 * row it finds belongs to the requested page, and the list of certified pages derived from the
 * table. Both statics are built on first use and then returned by reference; certifiedPages reads
 * pageTable while it is built. Each row uses designated initializers, so the fields must appear in
 * PageEntry's declaration order, and any field left out takes its default from the struct.
 */
#include "VantrelDeliveryMain/Pages.h"

#include <array>

namespace vantrel {

// The array's length must equal PageCount for the return type to match. The order of the rows is
// checked only by the assertion in pageEntry.
const std::array<TfrmVantrelDeliveryMain::PageEntry, PageCount>& TfrmVantrelDeliveryMain::pageTable() {
    using T = TfrmVantrelDeliveryMain;
    using F = PageEntry::Form;
    // In the order of TPageIndex, one row each (a missing row does not compile); the report's lines and
    // the file's pairs follow it.
    static const auto table = std::to_array<PageEntry>({
        {.page = TPageIndex::piStartTest, .title = &F::lbStartTestTitle, .rule = NextRule::none},
        {.page = TPageIndex::piInitService,
         .title = &F::lbInitServiceTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkISConnected},
         .boxClick = &T::chkISConnectedClick,
         .reportLabel = QStringLiteral("Service 초기화"),
         .inResultFile = true,
         .waiting =
             QStringLiteral("파트너 프로그램이 상단의 인증 키로 서비스에 접속하기를 기다리는 중입니다.")},
        {.page = TPageIndex::piCheckCallback,
         .title = &F::lbCheckCallbackTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkCOnNewDeliveryFunc, &F::chkCOnStatusChangedProc, &F::chkCOnDisconnectedProc},
         .operatorTicks = true,
         .boxClick = &T::chkCOnNewDeliveryFuncClick,
         .startButton = &F::btnCTest,
         .startClick = &T::btnCTestClick,
         .reportLabel = QStringLiteral("Callback 함수 확인"),
         .inResultFile = true,
         .waiting = QStringLiteral("파트너의 콜백 호출을 기다리는 중: 신규주문 %1의 응답, 완료 메시지, 연결 "
                                   "끊김 뒤의 재접속. 각 콜백이 불린 것을 확인하고 직접 체크하세요.")},
        {.page = TPageIndex::piCheckReconnect,
         .title = &F::lbCheckReconnectTitle,
         .rule = NextRule::reconnectedInTime,
         .reportLabel = QStringLiteral("재접속 확인"),
         .reportValue = ReportValue::reconnectTime,
         .inResultFile = true,
         .waiting = QStringLiteral("연결을 끊은 뒤 파트너가 5초 안에 다시 접속하기를 기다리는 중입니다.")},
        {.page = TPageIndex::piCheckNewOrder,
         .title = &F::lbCheckNewOrderTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkNONewOrder, &F::chkNODoneOrder},
         .boxClick = &T::chkNONewOrderClick,
         .startButton = &F::sBitBtn1,
         .startClick = &T::sBitBtn1Click,
         .reportLabel = QStringLiteral("주문생성 확인"),
         .inResultFile = true,
         .waiting = QStringLiteral("파트너의 신규주문 응답과 완료처리를 기다리는 중: %1"),
         .checksOrderNumbers = true},
        {.page = TPageIndex::piCheckDuplicatedOrder,
         .title = &F::lbCheckDuplicatedOrderTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkCDOProcessOrder, &F::chkCDODoneOrder},
         .boxClick = &T::chkCDOProcessOrderClick,
         .startButton = &F::sBitBtn2,
         .startClick = &T::sBitBtn2Click,
         .reportLabel = QStringLiteral("중복된 주문 처리"),
         .inResultFile = true,
         .waiting = QStringLiteral("중복 주문에 대한 거부(false) 응답과 완료처리를 기다리는 중: %1"),
         .checksOrderNumbers = true},
        {.page = TPageIndex::piIncompletedOrder,
         .title = &F::lbIncompletedOrderTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkIOProcessOrder, &F::chkIODoneOrder},
         .boxClick = &T::chkIOProcessOrderClick,
         .startButton = &F::sBitBtn3,
         .startClick = &T::sBitBtn3Click,
         .reportLabel = QStringLiteral("누락된 주문정보"),
         .inResultFile = true,
         .waiting = QStringLiteral("도로명 주소가 없는 주문의 응답과 완료처리를 기다리는 중: %1"),
         .checksOrderNumbers = true},
        {.page = TPageIndex::piCheckDoubleTabbed,
         .title = &F::lbCheckDoubleTabbedTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkCDTProcessOrder, &F::chkCDTDoneOrder},
         .boxClick = &T::chkCDTProcessOrderClick,
         .startButton = &F::btnCDTStartTest,
         .startClick = &T::btnCDTStartTestClick,
         .reportLabel = QStringLiteral("연속된 주문처리"),
         .inResultFile = true,
         .waiting = QStringLiteral("연속된 주문들의 응답과 완료처리를 기다리는 중: %1"),
         .checksOrderNumbers = true},
        // The result file has no pair for this page, although the report has a line.
        {.page = TPageIndex::piUpdateDeliveryStatus,
         .title = &F::lbUpdateDeliveryStatusTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkRiderAssigned, &F::chkPickupCompleted, &F::chkDeliveryCompleted},
         .boxClick = &T::chkRiderAssignedClick,
         .startButton = &F::sBitBtn4,
         .startClick = &T::sBitBtn4Click,
         .reportLabel = QStringLiteral("라이더 상태변경"),
         .waiting = QStringLiteral(
             "주문 %1의 배송 상태 보고(라이더 배정, 픽업 완료, 배송 완료)를 기다리는 중입니다.")},
        {.page = TPageIndex::piFinalizeService,
         .title = &F::lbFinalizeServiceTitle,
         .rule = NextRule::allBoxesTicked,
         .boxes = {&F::chkFSDone},
         .boxClick = &T::chkFSDoneClick,
         .reportLabel = QStringLiteral("Finalize Service"),
         .inResultFile = true,
         .waiting = QStringLiteral("파트너가 FinalizeService로 연결을 끝내기를 기다리는 중입니다."),
         .partnerMayLeave = true},
        {.page = TPageIndex::piReport, .title = &F::lbReportTitle, .rule = NextRule::none},
    });
    // A function-local static is initialized once, on the first call.
    return table;
}

const TfrmVantrelDeliveryMain::PageEntry& TfrmVantrelDeliveryMain::pageEntry(TPageIndex page) {
    // The page's ordinal is the row index. at() throws std::out_of_range for a value outside the
    // table.
    const PageEntry& entry = pageTable().at(static_cast<std::size_t>(page));
    // Catches a row out of TPageIndex order, but only in builds where Q_ASSERT is active.
    Q_ASSERT(entry.page == page);
    return entry;
}

const std::vector<TPageIndex>& TfrmVantrelDeliveryMain::certifiedPages() {
    // With the table as shown, piStartTest (0) and piReport (10) have no rule and are skipped.
    // piInitService (1) is the first certified page, so the size is 1, and piFinalizeService (9)
    // is the ninth, so the pages certified are exactly those numbered 1 to 9.
    static const std::vector<TPageIndex> pages = [] {
        std::vector<TPageIndex> certified;
        // The loop walks the table in TPageIndex order, which is what lets the assertion compare
        // each number with the running count.
        for (const PageEntry& entry : pageTable()) {
            if (!entry.certified())
                continue;
            certified.push_back(entry.page);
            // Their numbers run from 1 without a gap, so a page with no rule sits only at either end.
            Q_ASSERT(PageNumber(entry.page) == static_cast<int>(certified.size()));
        }
        return certified;
    }();
    return pages;
}

} // namespace vantrel
