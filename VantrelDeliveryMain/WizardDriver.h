#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

namespace vantrel {

// Drives the wizard as its operator does: for the unattended run, the tests, the screenshot tool and
// the benchmarks alike. What it guarantees:
// - It acts only through the signals a person causes. A control is clicked (QAbstractButton::click,
//   the clicked signal a mouse click emits, with the focus a mouse click gives) only while it is shown
//   and enabled, and never a box that the program ticks. It sets no widget's state itself.
// - It knows each page's boxes and start button from the window's one page table.
// - It waits on conditions, handling the window's events meanwhile, never for a fixed time; a wait
//   returns false once its deadline has passed.
// The window must be shown (on the offscreen platform where there is no display). Everything here runs
// on the window's thread.
class WizardDriver {
public:
    // What the partner's side does in step with a walk. Each step returns false to end the walk there.
    struct PartnerSteps {
        // The page has just been shown, before its start button is pressed.
        std::function<bool(TPageIndex page)> pageShown;
        // The page's start button has pushed these orders, one entry per copy, in the order sent.
        std::function<bool(TPageIndex page, const QStringList& orderNos)> ordersPushed;
    };

    explicit WizardDriver(TfrmVantrelDeliveryMain& window);

    TPageIndex currentPage() const { return m_window.currentPage(); }

    // Clicks the control named `objectName`; false when there is none, it is hidden or disabled, or it
    // is a box only the program ticks.
    bool click(const QString& objectName);
    bool clickStart() { return click(QStringLiteral("btnStart")); }
    bool clickNext() { return click(QStringLiteral("btnNext")); }
    // The current page's start button; false on a page without one.
    bool clickPageStart();
    // Ticks the current page's unticked boxes that are the operator's to tick; false on a page without
    // such boxes or when a click was refused.
    bool tickOperatorBoxes();
    // Ticks the current page's operator box at `place` (0 first) unless ticked already.
    bool tickOperatorBox(int place);
    // Replaces the header's key as an operator pasting one does.
    void enterAuthKey(const QString& key);

    static bool hasStartButton(TPageIndex page);
    QString pageTitle(TPageIndex page) const;

    // True when `page` has boxes and all are ticked.
    bool boxesTicked(TPageIndex page) const;
    bool ticked(const QString& box) const;
    bool nextEnabled() const;

    QString authKey() const;
    std::uint16_t port() const;
    QString reconnectFigure() const;
    QString reportText() const;
    // Every order number the pages' start buttons pushed in this run (since the start page was last
    // shown), a copy each, in the order sent.
    const QStringList& pushedOrders() const;

    // Handles the window's events until `condition` holds; false when the deadline came first.
    bool waitFor(const std::function<bool()>& condition, QDeadlineTimer deadline);
    bool waitForBoxes(TPageIndex page, QDeadlineTimer deadline);

    // Passes the current page (a certified one): tells the partner's side it is shown, presses its start
    // button if it has one, waits up to `deadline` for its boxes and Next, and presses Next. False when
    // a step ended it or the deadline came first; the page is then still shown.
    bool passPage(const PartnerSteps& partner, std::chrono::milliseconds deadline);
    // From the start page or any page after it, passes pages until `until` is shown (the report page
    // unless given); each page gets `pageDeadline` for its wait.
    bool walk(const PartnerSteps& partner, std::chrono::milliseconds pageDeadline,
              TPageIndex until = TPageIndex::piReport);

private:
    template <typename W> W* control(const QString& objectName) const {
        return m_window.findChild<W*>(objectName);
    }

    TfrmVantrelDeliveryMain& m_window;
};

} // namespace vantrel
