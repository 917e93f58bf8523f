#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "VantrelDeliveryMain/LinkEvent.h"
#include "VantrelDeliveryMain/SelfTest.h"

namespace Ui {
class LinkLogWindow;
}

namespace vantrel {

class LinkLogFilter;
class LinkLogModel;
class SelfTestDialog;

// The link log beside the wizard: every line and event of the link, newest at the bottom, with a filter,
// the selected row's masked message in full, and saving. A window of its own that never blocks the
// wizard; the wizard's window is not changed by it.
class LinkLogWindow final : public QWidget {
    Q_OBJECT

public:
    // Shows an error to the operator; tests replace it.
    using ErrorReporter = std::function<void(const QString& message)>;
    // Asks where to save, proposing `proposedPath`; the name's ending picks the format. Empty: cancelled.
    using SaveFileChooser = std::function<QString(const QString& proposedPath)>;

    explicit LinkLogWindow(LinkLogModel& log, QWidget* parent = nullptr);
    ~LinkLogWindow() override;

    void setErrorReporter(ErrorReporter reporter);
    void setSaveFileChooser(SaveFileChooser chooser);
    // Where the machine's checks ("자체 점검") look for the program's files.
    void setSelfTestPlaces(const SelfTestPlaces& places);

    // Where the wizard stands: its step, the pages passed in this run and the current page's verdict
    // line, shown as what it waits for or, with `mismatch`, as what it saw instead.
    void showProgress(const QString& step, const QString& passedPages, const QString& verdict, bool mismatch);

    // The machine's checks, in their own window: as "자체 점검" is pressed.
    void runSelfTest();

signals:
    void saveEvidenceRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void edFilterChange(const QString& text);
    void cbConnectionChange(int index);
    void cbDirectionChange(int index);
    void btnSaveLogClick();
    void btnSelfTestClick();
    void addConnection(int connection);
    void showDropped(qint64 dropped);
    void showDetail();
    // Before rows change: whether the view shows the last row, and which row will be at its top once
    // the rows firstRemoved..lastRemoved (none when lastRemoved < firstRemoved) are gone.
    void noteView(int firstRemoved, int lastRemoved);
    void keepView();

    std::unique_ptr<Ui::LinkLogWindow> ui;
    LinkLogModel& m_log;
    LinkLogFilter* m_filter;
    bool m_atTail = true; // the view showed the last row when rows were about to change
    int m_topRow = 0;
    QString m_lastSavePath;
    ErrorReporter m_reportError;
    SaveFileChooser m_chooseSaveFile;
    SelfTestPlaces m_selfTestPlaces;
    SelfTestDialog* m_selfTest = nullptr; // made on first use
};

// What the detail pane shows for a row: its summary, the sealed line's length and the masked message,
// indented.
QString LinkDetailText(const LinkEvent& row);

} // namespace vantrel
