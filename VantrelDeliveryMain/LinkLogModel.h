#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTimer>

#include "relay/LinkEvent.h"

namespace vantrel {

// The link log's rows. Connection threads and the window's thread hand observations over at any time;
// they queue up and become rows in batches on the model's own thread, so neither side ever waits for
// the other. A row is described (and its secrets masked) only when something asks for it, so while
// nobody looks, a line costs the window's thread next to nothing. Keeps the newest rows up to a bound
// and counts the ones it dropped.
class LinkLogModel final : public QAbstractTableModel, public relay::LinkObserver {
    Q_OBJECT

public:
    enum Column { ColTime, ColConnection, ColDirection, ColPassPhrase, ColMessage, ColSummary, ColumnCount };

    static constexpr qsizetype DefaultMaxRows = 20000;

    explicit LinkLogModel(QObject* parent = nullptr, qsizetype maxRows = DefaultMaxRows);

    // Any thread; returns at once. The model must outlive every thread that may still call it (close
    // the listener before destroying it).
    void observe(relay::LinkObservation observation) override;

    // Makes rows of every observation handed over so far, now: before the log is saved or reported.
    void flush();

    // The rows, described; describing rows not yet described takes about 3 µs each.
    std::deque<relay::LinkEvent> events() const;
    const relay::LinkEvent& at(int row) const;
    // Known without describing the row.
    int connectionAt(int row) const;
    relay::LinkDirection directionAt(int row) const;
    relay::LinkEventKind kindAt(int row) const;

    // While on, rows are described in the window's idle turns, a few thousand at a time, so that the
    // first search over a full log does not have to describe them all at once. On while the log is
    // shown.
    void setDescribeAhead(bool on);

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
    // Until described, a row holds what the relay saw, secrets included; nothing shows it as it is.
    using Row = std::variant<relay::LinkObservation, relay::LinkEvent>;

    // Inserts up to `maxRows` queued observations (all for a negative count) as one batch, trimming the
    // oldest rows to the bound; true when observations are left.
    bool drain(qsizetype maxRows);
    void describeSome();

    const qsizetype m_maxRows;
    QTimer m_batchTimer;
    QTimer m_describeTimer;

    std::mutex m_mutex; // guards the three below, which other threads write
    std::deque<relay::LinkObservation> m_incoming;
    qint64 m_droppedIncoming = 0;
    bool m_wakePosted = false;

    // The model's own thread only.
    mutable std::deque<Row> m_rows;
    qsizetype m_describedAhead = 0; // rows before this one are described
    bool m_describeAhead = false;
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
