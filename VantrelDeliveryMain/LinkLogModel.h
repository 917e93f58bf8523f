#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTimer>

#include "VantrelDeliveryMain/CertifiedProgram.h"
#include "VantrelDeliveryMain/LinkEvent.h"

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
    ~LinkLogModel() override;

    // Any thread; returns at once. The model must outlive every thread that may still call it (close
    // the listener before destroying it).
    void observe(relay::LinkObservation observation) override;

    // Makes rows of every observation handed over so far, now: before the log is saved or reported.
    void flush();

    // The rows, described; describing rows not yet described takes about 3 µs each.
    std::deque<LinkEvent> events() const;
    const LinkEvent& at(int row) const;
    // Known without describing the row.
    int connectionAt(int row) const;
    relay::LinkDirection directionAt(int row) const;
    relay::LinkEventKind kindAt(int row) const;

    // While on, rows are described in the window's idle turns, a few thousand at a time, so that the
    // first search over a full log does not have to describe them all at once. On while the log is
    // shown.
    void setDescribeAhead(bool on);

    // The program at the other end of each connection, as far as the system has named it so far, in the
    // order of the connections. Each is looked up on a thread of its own as its connection is accepted,
    // so that neither the link nor the window waits for a hash.
    std::vector<CertifiedProgram> programs() const;
    // Connections whose program is still being looked up.
    int programsPending() const noexcept { return m_programsPending.load(); }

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
    void programIdentified(int connection);

protected:
    bool event(QEvent* event) override;

private:
    // Until described, a row holds what the relay saw, secrets included; nothing shows it as it is.
    using Row = std::variant<relay::LinkObservation, LinkEvent>;

    // Inserts up to `maxRows` queued observations (all for a negative count) as one batch, trimming the
    // oldest rows to the bound; true when observations are left.
    bool drain(qsizetype maxRows);
    void describeSome();
    // Any thread: starts looking up the program behind a connection just accepted.
    void identify(const relay::LinkObservation& connected);
    // The model's thread: what a batch tells about the programs (the name a handshake gave, whether it
    // was accepted), and what a lookup found.
    void notePrograms(const std::vector<relay::LinkObservation>& batch);
    void noteProgram(CertifiedProgram program);
    // The connection's row shows what is known of its program.
    void refreshConnectionRow(int connection);
    QString connectionSummary(int connection) const;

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
    std::map<int, CertifiedProgram> m_programs;
    std::map<int, QString> m_handshakeNames; // the last handshake's "exeFileName" on each connection

    // Shared with the lookups, which outlive the model when it goes first.
    struct Lookups;
    std::shared_ptr<Lookups> m_lookups;
    std::atomic<int> m_programsPending{0};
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
