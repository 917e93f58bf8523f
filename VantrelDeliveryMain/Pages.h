#pragma once

#include <vector>

#include <QString>

#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "ui_TfrmVantrelDeliveryMain.h"

namespace vantrel {

// When a page counts as passed: its Next button was pressed while this held.
enum class NextRule {
    none,              // left through another button (the start page) or not at all (the report)
    allBoxesTicked,    // every one of the page's boxes
    reconnectedInTime, // the last handshake on the page came within the reconnection limit
};

// What a page's line in the report and its pair in the result file carry.
enum class ReportValue {
    success,       // results are made only once every page passed, so this always holds
    reconnectTime, // the reconnection time as the page shows it
};

// One page's facts, kept here once for every part of the program that reads them: the boxes that
// GotoPage unticks and the Next rule reads, who ticks them, the start button, the page's line in the
// report and pair in the result file, and what the partner may do there.
struct TfrmVantrelDeliveryMain::PageEntry {
    using Form = Ui::TfrmVantrelDeliveryMain;
    using BoxMember = PageCheckBox* Form::*;

    TPageIndex page;
    QLabel* Form::*title; // the sheet's heading, which names the page to the operator
    NextRule rule;
    std::vector<BoxMember> boxes{};
    bool operatorTicks = false; // the operator ticks the boxes after watching the client's callbacks
    void (TfrmVantrelDeliveryMain::*boxClick)() = nullptr; // the rule handler the boxes share
    QPushButton* Form::*startButton = nullptr;
    void (TfrmVantrelDeliveryMain::*startClick)() = nullptr;
    QString reportLabel{}; // no line in the report when empty
    ReportValue reportValue = ReportValue::success;
    bool inResultFile = false;
    // What the page waits for, in the operator's words; %1 is replaced by the orders the page pushed.
    QString waiting{};
    // Verdicts and completions for an order this run never pushed are the partner's fault here.
    bool checksOrderNumbers = false;
    // The partner ending its connection is what the page waits for, not a fault.
    bool partnerMayLeave = false;

    // A run certifies the pages it passes through their own rule.
    bool certified() const { return rule != NextRule::none; }
};

} // namespace vantrel
