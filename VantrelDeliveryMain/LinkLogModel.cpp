#include "VantrelDeliveryMain/LinkLogModel.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

namespace vantrel {

namespace {

// Rows arrive in batches at most this often, so a busy link costs the window a few inserts a second,
// not one per line.
constexpr int BatchIntervalMs = 25;
// One batch describes for at most this long before the window's thread gets its turn again.
constexpr qint64 BatchBudgetMs = 20;

const QEvent::Type WakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

constexpr std::array<const char16_t*, LinkLogModel::ColumnCount> ColumnTitles = {
    u"시각", u"연결", u"방향", u"암호 문구", u"메시지", u"요약"};

bool IsTrouble(const relay::LinkEvent& event) {
    return event.fault != relay::LineFault::None || event.refusal != relay::HandshakeRefusal::None ||
           (event.end != relay::LinkEnd::None && event.end != relay::LinkEnd::Partner &&
            event.end != relay::LinkEnd::Listener);
}

QString CellText(const relay::LinkEvent& event, int column) {
    switch (column) {
    case LinkLogModel::ColTime:
        return relay::LinkTimeText(event.utcMs);
    case LinkLogModel::ColConnection:
        return relay::ConnectionText(event.connection);
    case LinkLogModel::ColDirection:
        return relay::DirectionText(event.direction);
    case LinkLogModel::ColPassPhrase:
        return relay::PassPhraseText(event.passPhrase);
    case LinkLogModel::ColMessage:
        return event.code;
    case LinkLogModel::ColSummary:
        return event.summary;
    default:
        return {};
    }
}

} // namespace

LinkLogModel::LinkLogModel(QObject* parent, qsizetype maxRows)
    : QAbstractTableModel(parent)
    , m_maxRows(std::max<qsizetype>(maxRows, 1)) {
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] {
        if (drain(BatchBudgetMs))
            m_batchTimer.start(0);
    });
}

void LinkLogModel::observe(relay::LinkObservation observation) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // A backlog beyond the bound would only be dropped after it was described.
        if (static_cast<qsizetype>(m_incoming.size()) >= m_maxRows) {
            m_incoming.pop_front();
            ++m_droppedIncoming;
        }
        m_incoming.push_back(std::move(observation));
        wake = !m_wakePosted;
        m_wakePosted = true;
    }
    // Low priority: a reaction handed to the window's thread right after this goes first.
    if (wake)
        QCoreApplication::postEvent(this, new QEvent(WakeEvent), Qt::LowEventPriority);
}

bool LinkLogModel::event(QEvent* event) {
    if (event->type() != WakeEvent)
        return QAbstractTableModel::event(event);
    if (!m_batchTimer.isActive())
        m_batchTimer.start(BatchIntervalMs);
    return true;
}

void LinkLogModel::flush() {
    m_batchTimer.stop();
    drain(-1);
}

bool LinkLogModel::drain(qint64 budgetMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    std::vector<relay::LinkEvent> batch;
    qint64 droppedWaiting = 0;
    bool left = false;
    for (;;) {
        relay::LinkObservation observation;
        {
            std::lock_guard lock(m_mutex);
            droppedWaiting += std::exchange(m_droppedIncoming, 0);
            if (m_incoming.empty()) {
                m_wakePosted = false;
                break;
            }
            if (budgetMs >= 0 && elapsed.elapsed() >= budgetMs) {
                left = true;
                break;
            }
            observation = std::move(m_incoming.front());
            m_incoming.pop_front();
        }
        batch.push_back(relay::DescribeLink(observation));
    }
    append(std::move(batch), droppedWaiting);
    return left;
}

void LinkLogModel::append(std::vector<relay::LinkEvent> batch, qint64 dropped) {
    // A batch larger than the bound keeps only its newest rows.
    if (static_cast<qsizetype>(batch.size()) > m_maxRows) {
        const auto excess =
            static_cast<std::ptrdiff_t>(batch.size()) - static_cast<std::ptrdiff_t>(m_maxRows);
        batch.erase(batch.begin(), batch.begin() + excess);
        dropped += excess;
    }
    const auto overflow = static_cast<qsizetype>(m_rows.size() + batch.size()) - m_maxRows;
    if (overflow > 0) {
        beginRemoveRows({}, 0, static_cast<int>(overflow) - 1);
        m_rows.erase(m_rows.begin(), m_rows.begin() + overflow);
        endRemoveRows();
        dropped += overflow;
    }
    if (!batch.empty()) {
        const int first = static_cast<int>(m_rows.size());
        beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
        std::move(batch.begin(), batch.end(), std::back_inserter(m_rows));
        endInsertRows();
        for (auto it = m_rows.begin() + first; it != m_rows.end(); ++it) {
            // Numbers are handed out in order, so a number above the last one seen is new.
            if (it->connection > m_lastConnection) {
                m_lastConnection = it->connection;
                emit connectionSeen(it->connection);
            }
        }
    }
    if (dropped > 0) {
        m_dropped += dropped;
        emit droppedRowsChanged(m_dropped);
    }
}

int LinkLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int LinkLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant LinkLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const relay::LinkEvent& row = at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return CellText(row, index.column());
    case Qt::ToolTipRole:
        return index.column() == ColSummary ? QVariant(row.summary) : QVariant();
    case Qt::ForegroundRole:
        return IsTrouble(row) ? QVariant(QBrush(QColor(0xb0, 0x00, 0x20))) : QVariant();
    default:
        return {};
    }
}

QVariant LinkLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return QString::fromUtf16(ColumnTitles.at(static_cast<std::size_t>(section)));
}

void LinkLogFilter::setText(const QString& text) {
    m_text = text.trimmed();
    // Making a row's time text costs more than all its other fields together; only digits, colons
    // and points can be found in it.
    m_textCouldBeTime = std::all_of(m_text.cbegin(), m_text.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == u':' || c == u'.';
    });
    invalidateFilter();
}

void LinkLogFilter::setConnection(int connection) {
    m_connection = connection;
    invalidateFilter();
}

void LinkLogFilter::setDirection(std::optional<relay::LinkDirection> direction) {
    m_direction = direction;
    invalidateFilter();
}

LinkLogFilter::LinkLogFilter(LinkLogModel* log, QObject* parent)
    : QSortFilterProxyModel(parent)
    , m_log(log) {
    setSourceModel(log);
}

bool LinkLogFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    const relay::LinkEvent& row = m_log->at(sourceRow);
    if (m_connection != 0 && row.connection != m_connection)
        return false;
    if (m_direction && row.direction != *m_direction)
        return false;
    if (m_text.isEmpty())
        return true;
    const auto matches = [this](const QString& text) { return text.contains(m_text, Qt::CaseInsensitive); };
    return matches(row.summary) || matches(row.code) || matches(row.json) || matches(row.detail) ||
           matches(relay::ConnectionText(row.connection)) || matches(relay::DirectionText(row.direction)) ||
           matches(relay::PassPhraseText(row.passPhrase)) ||
           (m_textCouldBeTime && matches(relay::LinkTimeText(row.utcMs)));
}

} // namespace vantrel
