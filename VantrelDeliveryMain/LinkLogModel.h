#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTimer>

#include "relay/LinkEvent.h"

namespace vantrel {

// The link log's rows. Connection threads and the window's thread hand observations over at any time;
// they queue up and become rows in batches on the model's own thread, so neither side ever waits for
// the other. Keeps the newest rows up to a bound and counts the ones it dropped.
class LinkLogModel final : public QAbstractTableModel, public relay::LinkObserver {
    Q_OBJECT

public:
    enum Column { ColTime, ColConnection, ColDirection, ColPassPhrase, ColMessage, ColSummary, ColumnCount };

    static constexpr qsizetype DefaultMaxRows = 20000;

    explicit LinkLogModel(QObject* parent = nullptr, qsizetype maxRows = DefaultMaxRows);

    // Any thread; returns at once. The model must outlive every thread that may still call it (close
    // the listener before destroying it).
    void observe(relay::LinkObservation observation) override;

    // Turns every observation handed over so far into rows now, however long that takes: before the
    // log is saved or reported.
    void flush();

    const std::deque<relay::LinkEvent>& events() const noexcept { return m_rows; }
    const relay::LinkEvent& at(int row) const { return m_rows.at(static_cast<std::size_t>(row)); }
    // Rows dropped to keep within the bound, the oldest first, whether or not they were ever shown.
    qint64 droppedRows() const noexcept { return m_dropped; }
    qsizetype maxRows() const noexcept { return m_maxRows; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    // A connection number shows up in the log for the first time.
    void connectionSeen(int connection);
    void droppedRowsChanged(qint64 dropped);

protected:
    bool event(QEvent* event) override;

private:
    // Describes queued observations until `budgetMs` has passed (or all, for a negative budget) and
    // inserts them as one batch; true when observations are left.
    bool drain(qint64 budgetMs);
    // Inserts `batch` (trimming the oldest rows to the bound) and adds `dropped` to the count.
    void append(std::vector<relay::LinkEvent> batch, qint64 dropped);

    const qsizetype m_maxRows;
    QTimer m_batchTimer;

    std::mutex m_mutex; // guards the three below, which other threads write
    std::deque<relay::LinkObservation> m_incoming;
    qint64 m_droppedIncoming = 0;
    bool m_wakePosted = false;

    // The model's own thread only.
    std::deque<relay::LinkEvent> m_rows;
    qint64 m_dropped = 0;
    int m_lastConnection = 0;
};

// Narrows the link log by text (in any column, the masked JSON included), connection and direction.
class LinkLogFilter final : public QSortFilterProxyModel {
    Q_OBJECT

public:
    LinkLogFilter(LinkLogModel* log, QObject* parent = nullptr);

    void setText(const QString& text);
    void setConnection(int connection); // 0: every connection
    void setDirection(std::optional<relay::LinkDirection> direction);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    LinkLogModel* m_log;
    QString m_text;
    bool m_textCouldBeTime = true;
    int m_connection = 0;
    std::optional<relay::LinkDirection> m_direction;
};

} // namespace vantrel
