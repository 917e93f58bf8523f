#include "VantrelDeliveryMain/LinkLogModel.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

#include "Commons/Json.h"
#include "Commons/Helpers.h"
#include "Commons/Secrets.h"
#include "relay/RelayProtocol.h"

namespace vantrel {

namespace {

// Rows arrive in batches at most this often, so a busy link costs the window a few inserts a second,
// not one per line.
constexpr int BatchIntervalMs = 25;
// A larger backlog is inserted over several turns of the window's thread: with a text filter set, the
// filter describes every row inserted (about 3 µs each).
constexpr qsizetype MaxBatchRows = 2000;

// Lookups running at once; a connection accepted beyond them is recorded without its program.
constexpr int MaxLookups = 8;

const QEvent::Type WakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

constexpr std::array<const char16_t*, LinkLogModel::ColumnCount> ColumnTitles = {
    u"시각", u"연결", u"방향", u"암호 문구", u"메시지", u"요약"};

bool IsTrouble(const LinkEvent& event) {
    return event.fault != relay::LineFault::None || event.refusal != relay::HandshakeRefusal::None ||
           (event.end != relay::LinkEnd::None && event.end != relay::LinkEnd::Partner &&
            event.end != relay::LinkEnd::Listener);
}

QString CellText(const LinkEvent& event, int column) {
    switch (column) {
    case LinkLogModel::ColTime:
        return LinkTimeText(event.utcMs);
    case LinkLogModel::ColConnection:
        return ConnectionText(event.connection);
    case LinkLogModel::ColDirection:
        return DirectionText(event.direction);
    case LinkLogModel::ColPassPhrase:
        return PassPhraseText(event.passPhrase);
    case LinkLogModel::ColMessage:
        return event.code;
    case LinkLogModel::ColSummary:
        return event.summary;
    default:
        return {};
    }
}

// Partner text on its way into a row: the seam every other row goes through.
QString Safe(const QString& text, const relay::LinkObservation& observation) {
    return commons::EscapeUnsafeCharacters(observation.secrets ? observation.secrets->mask(text) : text);
}

// The "exeFileName" of a handshake request; none for any other line.
std::optional<QString> HandshakeName(const relay::LinkObservation& observation) {
    // Most lines are orders and answers: only a line that names the field is read again.
    if (observation.kind != relay::LinkEventKind::Message ||
        observation.direction != relay::LinkDirection::FromPartner ||
        !observation.text.contains(QLatin1String("exeFileName")))
        return std::nullopt;
    try {
        const auto request = commons::ParseJson(observation.text);
        if (!request || !request->isObject() ||
            relay::TextToRequestCode(commons::GetPairText(request->find(u"requestCode"))) !=
                relay::TRequestCode::RC_INIT_RELAY)
            return std::nullopt;
        return Safe(commons::GetPairText(request->find(u"exeFileName")), observation);
    } catch (const Error&) {
        return std::nullopt; // the request failed on the link as well, and its row says so
    }
}

// The reply that accepts a handshake: the only line to the partner that carries a sign key.
bool AcceptsHandshake(const relay::LinkObservation& observation) {
    return observation.kind == relay::LinkEventKind::Message &&
           observation.direction == relay::LinkDirection::ToPartner &&
           observation.text.contains(QLatin1String("\"signKey\""));
}

} // namespace

struct LinkLogModel::Lookups {
    std::mutex mutex;
    std::condition_variable ended;
    LinkLogModel* model = nullptr; // none once the model is going
    int running = 0;
    std::atomic<bool> cancelled{false};
};

LinkLogModel::LinkLogModel(QObject* parent, qsizetype maxRows)
    : QAbstractTableModel(parent)
    , m_maxRows(std::max<qsizetype>(maxRows, 1))
    , m_lookups(std::make_shared<Lookups>()) {
    m_lookups->model = this;
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] {
        if (drain(MaxBatchRows))
            m_batchTimer.start(0);
    });
    m_describeTimer.setSingleShot(true);
    connect(&m_describeTimer, &QTimer::timeout, this, &LinkLogModel::describeSome);
}

// A lookup still hashing stops at its next piece; none outlives the model.
LinkLogModel::~LinkLogModel() {
    m_lookups->cancelled.store(true);
    std::unique_lock lock(m_lookups->mutex);
    m_lookups->model = nullptr;
    m_lookups->ended.wait(lock, [this] { return m_lookups->running == 0; });
}

void LinkLogModel::identify(const relay::LinkObservation& connected) {
    if (connected.peerPort == 0)
        return; // nothing to look the program up by; programs() says so
    ++m_programsPending;
    const auto unknown = [&](const QString& why) {
        CertifiedProgram program;
        program.connection = connected.connection;
        program.unknown = why;
        QMetaObject::invokeMethod(
            this, [this, program = std::move(program)]() mutable { noteProgram(std::move(program)); },
            Qt::QueuedConnection);
    };
    {
        std::lock_guard lock(m_lookups->mutex);
        // A flood of connections must not become a flood of scans of every process's descriptors.
        if (m_lookups->running >= MaxLookups) {
            unknown(QStringLiteral("연결이 한꺼번에 너무 많아 프로그램을 찾지 않았습니다."));
            return;
        }
        ++m_lookups->running;
    }
    const auto lookup = [lookups = m_lookups, connected] {
        CertifiedProgram program =
            IdentifyClient(connected.port, connected.peerPort, [&] { return lookups->cancelled.load(); });
        program.connection = connected.connection;
        std::lock_guard lock(lookups->mutex);
        if (lookups->model) {
            // Masked on the model's thread: masking uses Qt's regular expressions, whose per-thread JIT
            // stack is freed as a thread ends, on storage MinGW's emulated TLS has freed already.
            QMetaObject::invokeMethod(
                lookups->model,
                [model = lookups->model, program = std::move(program), connected]() mutable {
                    for (QString* text :
                         {&program.path, &program.productName, &program.productVersion, &program.unknown})
                        *text = Safe(*text, connected);
                    model->noteProgram(std::move(program));
                },
                Qt::QueuedConnection);
        }
        --lookups->running;
        lookups->ended.notify_all();
    };
    try {
        std::thread(lookup).detach();
    } catch (const std::exception&) {
        {
            std::lock_guard lock(m_lookups->mutex);
            --m_lookups->running;
        }
        unknown(QStringLiteral("프로그램을 찾을 스레드를 만들지 못했습니다."));
    }
}

void LinkLogModel::noteProgram(CertifiedProgram program) {
    --m_programsPending;
    CertifiedProgram& known = m_programs[program.connection];
    // What the link said about the connection meanwhile stays.
    program.reportedName = known.reportedName;
    program.signedIn = known.signedIn;
    known = std::move(program);
    refreshConnectionRow(known.connection);
    emit programIdentified(known.connection);
}

void LinkLogModel::notePrograms(const std::vector<relay::LinkObservation>& batch) {
    for (const relay::LinkObservation& observation : batch) {
        if (const std::optional<QString> name = HandshakeName(observation)) {
            m_handshakeNames[observation.connection] = *name;
        } else if (AcceptsHandshake(observation)) {
            CertifiedProgram& program = m_programs[observation.connection];
            program.connection = observation.connection;
            program.signedIn = true;
            program.reportedName = m_handshakeNames[observation.connection];
            refreshConnectionRow(observation.connection);
        }
    }
}

std::vector<CertifiedProgram> LinkLogModel::programs() const {
    std::vector<CertifiedProgram> programs;
    for (const auto& [connection, program] : m_programs) {
        programs.push_back(program);
        if (program.path.isEmpty() && program.unknown.isEmpty())
            programs.back().unknown =
                programsPending() > 0 ? QStringLiteral("아직 찾는 중입니다.")
                                      : QStringLiteral("시스템이 연결의 상대 포트를 알려 주지 않았습니다.");
    }
    return programs;
}

QString LinkLogModel::connectionSummary(int connection) const {
    const auto program = m_programs.find(connection);
    // Until the lookup has answered, the row says only what it always said.
    if (program == m_programs.end() || (program->second.path.isEmpty() && program->second.unknown.isEmpty()))
        return QStringLiteral("연결됨");
    return QStringLiteral("연결됨 · %1").arg(program->second.describe());
}

void LinkLogModel::refreshConnectionRow(int connection) {
    // From the end: a connection's programs are looked up as it is accepted, not long before.
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (connectionAt(row) != connection || kindAt(row) != relay::LinkEventKind::Connected)
            continue;
        auto& entry = m_rows.at(static_cast<std::size_t>(row));
        if (auto* event = std::get_if<LinkEvent>(&entry))
            event->summary = connectionSummary(connection);
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
        return;
    }
}

void LinkLogModel::setDescribeAhead(bool on) {
    m_describeAhead = on;
    if (on)
        m_describeTimer.start(0);
    else
        m_describeTimer.stop();
}

void LinkLogModel::describeSome() {
    const qsizetype end = std::min(m_describedAhead + MaxBatchRows, static_cast<qsizetype>(m_rows.size()));
    for (; m_describedAhead < end; ++m_describedAhead)
        at(static_cast<int>(m_describedAhead));
    if (m_describeAhead && m_describedAhead < static_cast<qsizetype>(m_rows.size()))
        m_describeTimer.start(0);
}

void LinkLogModel::observe(relay::LinkObservation observation) {
    if (observation.kind == relay::LinkEventKind::Connected)
        identify(observation);
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // A backlog beyond the bound would only be dropped once inserted.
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

bool LinkLogModel::drain(qsizetype maxRows) {
    std::vector<relay::LinkObservation> batch;
    qint64 dropped = 0;
    bool left = false;
    {
        std::lock_guard lock(m_mutex);
        dropped = std::exchange(m_droppedIncoming, 0);
        const qsizetype count = maxRows < 0 ? static_cast<qsizetype>(m_incoming.size())
                                            : std::min(maxRows, static_cast<qsizetype>(m_incoming.size()));
        std::move(m_incoming.begin(), m_incoming.begin() + count, std::back_inserter(batch));
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + count);
        left = !m_incoming.empty();
        m_wakePosted = left;
    }
    // The queue never holds more than the bound, so neither does a batch.
    const auto overflow = static_cast<qsizetype>(m_rows.size() + batch.size()) - m_maxRows;
    if (overflow > 0) {
        beginRemoveRows({}, 0, static_cast<int>(overflow) - 1);
        m_rows.erase(m_rows.begin(), m_rows.begin() + overflow);
        endRemoveRows();
        m_describedAhead = std::max<qsizetype>(m_describedAhead - overflow, 0);
        dropped += overflow;
    }
    if (!batch.empty()) {
        notePrograms(batch); // before the rows take the observations over
        const int first = static_cast<int>(m_rows.size());
        beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
        std::move(batch.begin(), batch.end(), std::back_inserter(m_rows));
        endInsertRows();
        if (m_describeAhead && !m_describeTimer.isActive())
            m_describeTimer.start(0);
        for (const relay::LinkObservation& observation : batch) {
            // Numbers are handed out in order, so a number above the last one seen is new.
            if (observation.connection > m_lastConnection) {
                m_lastConnection = observation.connection;
                emit connectionSeen(observation.connection);
            }
        }
    }
    if (dropped > 0) {
        m_dropped += dropped;
        emit droppedRowsChanged(m_dropped);
    }
    return left;
}

std::deque<LinkEvent> LinkLogModel::events() const {
    std::deque<LinkEvent> events;
    for (int row = 0; row < rowCount(); ++row)
        events.push_back(at(row));
    return events;
}

const LinkEvent& LinkLogModel::at(int row) const {
    Row& entry = m_rows.at(static_cast<std::size_t>(row));
    if (const auto* observation = std::get_if<relay::LinkObservation>(&entry)) {
        const bool connected = observation->kind == relay::LinkEventKind::Connected;
        entry = DescribeLink(*observation);
        if (connected) {
            auto& event = std::get<LinkEvent>(entry);
            event.summary = connectionSummary(event.connection);
        }
    }
    return std::get<LinkEvent>(entry);
}

int LinkLogModel::connectionAt(int row) const {
    return std::visit([](const auto& entry) { return entry.connection; },
                      m_rows.at(static_cast<std::size_t>(row)));
}

relay::LinkDirection LinkLogModel::directionAt(int row) const {
    return std::visit([](const auto& entry) { return entry.direction; },
                      m_rows.at(static_cast<std::size_t>(row)));
}

relay::LinkEventKind LinkLogModel::kindAt(int row) const {
    return std::visit([](const auto& entry) { return entry.kind; }, m_rows.at(static_cast<std::size_t>(row)));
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
    const LinkEvent& row = at(index.row());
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
    if (m_connection != 0 && m_log->connectionAt(sourceRow) != m_connection)
        return false;
    if (m_direction && m_log->directionAt(sourceRow) != *m_direction)
        return false;
    if (m_text.isEmpty())
        return true;
    const LinkEvent& row = m_log->at(sourceRow);
    const auto matches = [this](const QString& text) { return text.contains(m_text, Qt::CaseInsensitive); };
    return matches(row.summary) || matches(row.code) || matches(row.json) || matches(row.detail) ||
           matches(ConnectionText(row.connection)) || matches(DirectionText(row.direction)) ||
           matches(PassPhraseText(row.passPhrase)) || (m_textCouldBeTime && matches(LinkTimeText(row.utcMs)));
}

} // namespace vantrel
