#pragma once

namespace vantrel {

// The wizard's pages; a page's ordinal is also its sheet index in pcMain, its row in the page table,
// and, for the pages a run certifies, the number the operator, the unattended run's options and its
// event stream know it by. Kept apart from the window so that the partner's side can name pages
// without the widgets.
enum class TPageIndex {
    piStartTest,
    piInitService,
    piCheckCallback,
    piCheckReconnect,
    piCheckNewOrder,
    piCheckDuplicatedOrder,
    piIncompletedOrder,
    piCheckDoubleTabbed,
    piUpdateDeliveryStatus,
    piFinalizeService,
    piReport,
};
// The report page is the last.
inline constexpr int PageCount = static_cast<int>(TPageIndex::piReport) + 1;

// The operator's number of a page, as the run's options and event stream carry it.
constexpr int PageNumber(TPageIndex page) {
    return static_cast<int>(page);
}

} // namespace vantrel
