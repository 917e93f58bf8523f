/*
 * Shows the rows of a LinkLogModel in a table through a LinkLogFilter proxy, with a pane for the
 * current row's full text, filter controls, saving to a file and a self-test dialog. The
 * constructor sizes the columns from sample texts, wires the line edit and combo boxes to the
 * proxy, and pairs each of the proxy's "about to change" signals with a "changed" one: noteView
 * records the scroll state first, and keepView restores it afterwards. The model reports new
 * connections and dropped rows to the window, and the window tells the model to describe ahead
 * only while it is shown. Error messages and save-path prompts go through replaceable function
 * objects, and the constructor installs defaults for both.
 */
#include "VantrelDeliveryMain/LinkLogWindow.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QScrollBar>
#include <QStyle>

#include "Commons/Json.h"
#include "platform/Error.h"
#include "VantrelDeliveryMain/LinkLogFile.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/SelfTestDialog.h"
#include "ui_LinkLogWindow.h"

namespace vantrel {

namespace {

// The chooser compares the selected filter against TextFilter to pick the default suffix, so this
// text must match the one given to setNameFilters exactly.
const QString JsonLinesFilter = QStringLiteral("JSON Lines (*.jsonl)");
const QString TextFilter = QStringLiteral("텍스트 (*.txt)");

// The direction combo box and the direction column's sample widths both list the directions in
// this order.
constexpr relay::LinkDirection Directions[] = {
    relay::LinkDirection::ToPartner, relay::LinkDirection::FromPartner, relay::LinkDirection::Event};

// What each column but the summary (which takes what is left) shows: all its texts, or its widest.
std::vector<QStringList> ColumnTexts() {
    // Each list's index in the returned vector is its column number, so the lists must stay in the
    // view's column order. A column past the last list keeps its header's width.
    QStringList directions;
    for (const relay::LinkDirection direction : Directions)
        directions << DirectionText(direction);
    return {
        {QStringLiteral("00:00:00.000")},
        {QStringLiteral("#000")},
        directions,
        {PassPhraseText(relay::LinkPassPhrase::Host), PassPhraseText(relay::LinkPassPhrase::SignKey),
         PassPhraseText(relay::LinkPassPhrase::Empty)},
        {QStringLiteral("RC_SET_ORDER_COMPLETED"), QStringLiteral("401 Unknown Sign Key")},
    };
}

} // namespace

// The detail is appended only when the summary does not already contain it. For example, with the
// summary "401 Unknown Sign Key" and the detail "Unknown Sign Key", the detail is not repeated. A
// negative lineLength means there is no length to show. The JSON, when present, follows after a
// blank line.
QString LinkDetailText(const LinkEvent& row) {
    QString text = row.summary;
    if (!row.detail.isEmpty() && !text.contains(row.detail))
        text += u'\n' + row.detail;
    if (row.lineLength >= 0)
        text += QStringLiteral("\n봉인된 줄 길이: %1바이트").arg(row.lineLength);
    if (!row.json.isEmpty())
        text += QStringLiteral("\n\n") + commons::PrettyJson(row.json);
    return text;
}

// The window keeps a reference to the model and calls it again in its destructor, so the model
// must outlive the window. The filter is a child QObject of this window.
LinkLogWindow::LinkLogWindow(LinkLogModel& log, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , ui(std::make_unique<Ui::LinkLogWindow>())
    , m_log(log)
    , m_filter(new LinkLogFilter(&log, this))
    , m_selfTestPlaces(DefaultSelfTestPlaces()) {
    ui->setupUi(this);
    ui->mmDetail->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    // Data 0 stands for all connections. addConnection refuses connection numbers of 0 or below,
    // so no real connection can share this value.
    ui->cbConnection->addItem(QStringLiteral("모든 연결"), 0);
    // Data -1 stands for all directions. Each real direction is stored as its enum's integer, and
    // cbDirectionChange turns any negative value into "no direction filter".
    ui->cbDirection->addItem(QStringLiteral("모든 방향"), -1);
    for (const relay::LinkDirection direction : Directions)
        ui->cbDirection->addItem(DirectionText(direction), static_cast<int>(direction));

    ui->tvLog->setModel(m_filter);
    ui->tvLog->verticalHeader()->hide();
    // Fixed heights and widths: measuring 20,000 rows' contents would stall the window.
    ui->tvLog->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row gets the font's height plus 6 pixels.
    ui->tvLog->verticalHeader()->setDefaultSectionSize(ui->tvLog->fontMetrics().height() + 6);
    // Measured in the view's own font, so that a larger font or display scaling widens them too. Beside
    // the text a cell holds the item delegate's margins (the focus frame's and a pixel, either side),
    // the grid line, and a character's room so that no text ends at the very edge.
    const QFontMetrics cellFont = ui->tvLog->fontMetrics();
    // For example, with a focus-frame margin of 2 and an average character width of 7, cellRoom is
    // 2*(2+1)+1+7 = 14 pixels.
    const int cellRoom =
        2 * (ui->tvLog->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ui->tvLog) + 1) + 1 +
        cellFont.averageCharWidth();
    const std::vector<QStringList> columnTexts = ColumnTexts();
    for (int column = 0; column < static_cast<int>(columnTexts.size()); ++column) {
        // Starting from the header's size hint means a caption is never cut, even when it is wider
        // than every sample text.
        int width = ui->tvLog->horizontalHeader()->sectionSizeHint(column);
        for (const QString& text : columnTexts.at(static_cast<std::size_t>(column)))
            width = std::max(width, cellFont.horizontalAdvance(text) + cellRoom);
        ui->tvLog->setColumnWidth(column, width);
    }
    ui->tvLog->horizontalHeader()->setStretchLastSection(true);
    // Room for a whole verdict or completion message in the detail pane, pretty-printed.
    ui->spLog->setStretchFactor(0, 3);
    // Splits the height between the table and the detail pane at 3 to 2.
    ui->spLog->setStretchFactor(1, 2);

    connect(ui->btnSaveEvidence, &QPushButton::clicked, this, &LinkLogWindow::saveEvidenceRequested);
    connect(ui->edFilter, &QLineEdit::textChanged, this, &LinkLogWindow::edFilterChange);
    connect(ui->cbConnection, &QComboBox::currentIndexChanged, this, &LinkLogWindow::cbConnectionChange);
    connect(ui->cbDirection, &QComboBox::currentIndexChanged, this, &LinkLogWindow::cbDirectionChange);
    connect(ui->btnSaveLog, &QPushButton::clicked, this, &LinkLogWindow::btnSaveLogClick);
    connect(ui->btnSelfTest, &QPushButton::clicked, this, &LinkLogWindow::btnSelfTestClick);
    // showDetail reads the view's current index itself, so it ignores the indexes this signal
    // passes.
    connect(ui->tvLog->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &LinkLogWindow::showDetail);
    connect(&m_log, &LinkLogModel::connectionSeen, this, &LinkLogWindow::addConnection);
    connect(&m_log, &LinkLogModel::droppedRowsChanged, this, &LinkLogWindow::showDropped);

    // Follows the newest row unless the operator scrolled away from it; then the rows in view stay,
    // also when the oldest rows go.
    connect(m_filter, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { noteView(0, -1); });
    // Insertion passes (0, -1) as an empty removed range, so noteView keeps the current top row.
    // Removal passes the range about to go, so the top row can be shifted past it.
    connect(m_filter, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { noteView(first, last); });
    // Qt emits each "about to" signal before its matching signal, so keepView always acts on the
    // state that noteView has just recorded.
    connect(m_filter, &QAbstractItemModel::rowsInserted, this, &LinkLogWindow::keepView);
    connect(m_filter, &QAbstractItemModel::rowsRemoved, this, &LinkLogWindow::keepView);

    // Lists the connections of rows already in the model. addConnection skips numbers that are
    // already listed, so many rows from one connection add only one item.
    for (int row = 0; row < m_log.rowCount(); ++row)
        addConnection(m_log.connectionAt(row));
    showDropped(m_log.droppedRows());
    ui->tvLog->scrollToBottom();
    // An empty function installs the default: a message box here, and a file dialog below.
    setErrorReporter({});
    setSaveFileChooser({});
}

LinkLogWindow::~LinkLogWindow() {
    // Turns describe-ahead off once the window is gone.
    m_log.setDescribeAhead(false);
}

void LinkLogWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Describe-ahead is on only while the window is visible. hideEvent turns it off again.
    m_log.setDescribeAhead(true);
}

void LinkLogWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_log.setDescribeAhead(false);
}

void LinkLogWindow::setErrorReporter(ErrorReporter reporter) {
    // The default reporter shows a critical message box titled with the window's title.
    if (!reporter)
        reporter = [this](const QString& message) { QMessageBox::critical(this, windowTitle(), message); };
    m_reportError = std::move(reporter);
}

void LinkLogWindow::setSaveFileChooser(SaveFileChooser chooser) {
    if (!chooser) {
        chooser = [this](const QString& proposedPath) {
            QFileDialog dialog(this, QString(), proposedPath);
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setNameFilters({JsonLinesFilter, TextFilter});
            dialog.setDefaultSuffix(QStringLiteral("jsonl"));
            // The lambda captures the dialog by reference. This holds only because the dialog
            // lives on the stack until exec returns. Changing the filter changes the suffix that
            // is appended to a name typed without one.
            connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
                dialog.setDefaultSuffix(filter == TextFilter ? QStringLiteral("txt")
                                                             : QStringLiteral("jsonl"));
            });
            dialog.selectFile(proposedPath);
            if (dialog.exec() != QDialog::Accepted)
                return QString();
            // If no file was selected, value(0) yields an empty string, which the caller treats as
            // cancelled.
            return dialog.selectedFiles().value(0);
        };
    }
    m_chooseSaveFile = std::move(chooser);
}

void LinkLogWindow::setSelfTestPlaces(const SelfTestPlaces& places) {
    m_selfTestPlaces = places;
}

void LinkLogWindow::edFilterChange(const QString& text) {
    m_filter->setText(text);
}

void LinkLogWindow::cbConnectionChange(int index) {
    // Data 0 is passed on as is and stands for all connections.
    m_filter->setConnection(ui->cbConnection->itemData(index).toInt());
}

void LinkLogWindow::cbDirectionChange(int index) {
    const int value = ui->cbDirection->itemData(index).toInt();
    // A negative value clears the direction filter. Any other value is cast back to its direction.
    m_filter->setDirection(value < 0 ? std::nullopt
                                     : std::optional(static_cast<relay::LinkDirection>(value)));
}

void LinkLogWindow::btnSaveLogClick() {
    // The first save proposes a file in the current directory. The chosen path is remembered
    // before the save is tried, so later saves propose it even when the save failed.
    const QString proposed = m_lastSavePath.isEmpty()
                                 ? QDir::current().absoluteFilePath(QStringLiteral("VantrelLinkLog.jsonl"))
                                 : m_lastSavePath;
    const QString path = m_chooseSaveFile(proposed);
    if (path.isEmpty())
        return;
    m_lastSavePath = path;
    try {
        // The model is flushed before its events and dropped-row count are read. The file's ending
        // picks the format. Only an Error reaches the reporter; any other exception propagates.
        m_log.flush();
        SaveLinkLog(path, LinkLogFormatFor(path), m_log.events(), m_log.droppedRows());
    } catch (const Error& error) {
        m_reportError(error.message());
    }
}

void LinkLogWindow::btnSelfTestClick() {
    runSelfTest();
}

void LinkLogWindow::runSelfTest() {
    // The dialog is made once, parented to this window and then reused. Places are set again on
    // each run, so a later setSelfTestPlaces call takes effect, and start runs even when the
    // dialog is already open.
    if (!m_selfTest)
        m_selfTest = new SelfTestDialog(this);
    m_selfTest->setPlaces(m_selfTestPlaces);
    m_selfTest->show();
    m_selfTest->raise();
    m_selfTest->activateWindow();
    m_selfTest->start();
}

void LinkLogWindow::showProgress(const QString& step, const QString& passedPages, const QString& verdict,
                                 bool mismatch) {
    ui->lbStep->setText(step);
    ui->lbPassedPages->setText(passedPages);
    ui->lbVerdict->setText(verdict);
    // Red for what the page did not accept; the palette's own text colour otherwise.
    ui->lbVerdict->setStyleSheet(mismatch ? QStringLiteral("color: #b00020; font-weight: bold;") : QString());
}

void LinkLogWindow::addConnection(int connection) {
    // Ignores numbers of 0 or below and numbers already in the list.
    if (connection <= 0 || ui->cbConnection->findData(connection) >= 0)
        return;
    ui->cbConnection->addItem(ConnectionText(connection), connection);
}

void LinkLogWindow::showDropped(qint64 dropped) {
    ui->lbDropped->setVisible(dropped > 0);
    // The text is set even while the count is 0, when the label is hidden.
    ui->lbDropped->setText(QStringLiteral("보관 한도 %1행을 넘어 가장 오래된 %2행을 버렸습니다.")
                               .arg(m_log.maxRows())
                               .arg(dropped));
}

void LinkLogWindow::showDetail() {
    // Proxy rows are not model rows, so the index is mapped to the source first. An invalid index,
    // such as no current row, empties the pane.
    const QModelIndex current = m_filter->mapToSource(ui->tvLog->currentIndex());
    ui->mmDetail->setPlainText(current.isValid() ? LinkDetailText(m_log.at(current.row())) : QString());
}

void LinkLogWindow::noteView(int firstRemoved, int lastRemoved) {
    const QScrollBar* bar = ui->tvLog->verticalScrollBar();
    // With no scroll range, value and maximum are both 0, so a view that needs no scrolling counts
    // as at the tail.
    m_atTail = bar->value() >= bar->maximum();
    // rowAt returns -1 for an empty view, which is clamped to 0.
    const int top = std::max(ui->tvLog->rowAt(0), 0);
    // For example, with the top row 10 and rows 0..4 removed, the top becomes 0 + max(10-4-1, 0) =
    // 5, the same row renumbered. With the top row 3 inside that range, the top becomes 0, the
    // first row left. A removal that starts below the top leaves the top unchanged.
    if (lastRemoved < firstRemoved || firstRemoved > top)
        m_topRow = top;
    else
        m_topRow = firstRemoved + std::max(top - lastRemoved - 1, 0);
}

void LinkLogWindow::keepView() {
    // A view that was following the newest row keeps following it.
    if (m_atTail) {
        ui->tvLog->scrollToBottom();
        return;
    }
    // Removing the current row moves the current index, and the view would scroll after it.
    ui->tvLog->scrollTo(m_filter->index(m_topRow, 0), QAbstractItemView::PositionAtTop);
}

} // namespace vantrel
