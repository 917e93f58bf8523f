// The listener side of the load run: the real RelayServer and RelayProtocol on 127.0.0.1, with this
// process's main thread, running Qt's event loop, as the window's thread. A director thread runs the
// scenarios against the client side and hands the window's own part (broadcasts, closing and opening
// the listener) to the main thread, as the window does it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"
#include "relay/HandOff.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "tools/relayload/LoadRun.h"

// The spawned client side is given this process's environment through posix_spawn.
extern char** environ;

namespace vantrel::load {
namespace {

using namespace std::chrono_literals;

// The run's size. Every scenario ends by itself; the whole run is cut off at RunLimit.
constexpr int IdlePingCount = 500;
// These counts and sizes travel to the client side as the numbers after each scenario's name, in
// the order that scenario's function takes them.
constexpr int ConcurrentClientCount = 256;
constexpr int PingsPerClient = 20;
constexpr int ResetClientCount = 256;
constexpr int CycleCount = 5000;
constexpr int CycleThreads = 4;
// The slow-reader scenario sends these five values in this order: slow readers, fast clients,
// broadcasts, bytes per read, pause between reads.
constexpr int SlowReaderCount = 8;
constexpr int FastClientCount = 8;
constexpr int BroadcastCount = 200;
constexpr int SlowReadBytes = 512;
constexpr int SlowReadPauseMs = 20;
constexpr int HangingClientCount = 64;
// The watchdog thread in RunListenerSide waits this long for the director to finish. If it does
// not, it kills the client side and ends the process with status 2.
constexpr auto RunLimit = 300s;

// The goals.
constexpr auto BaselineGoal = 1s;
// This limit is checked against the longest block after the CPU wait is taken off (ownMs), not
// against the raw late heartbeat.
constexpr double LongestBlockGoalMs = 50;

// How long the listener side waits for its own state to settle; generous, as the machine may be busy.
constexpr auto SettleDeadline = 10s;
// A peak that rises and falls again within one pause can go unseen by the sampler.
constexpr auto SamplePause = 2ms;
// A tick's lateness is its gap from the previous tick less this interval. For example, ticks 12 ms
// apart are 7 ms late.
constexpr auto HeartbeatInterval = 5ms;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// snprintf writes at most 511 characters plus the terminator, so a longer result is cut off. The
// values must suit the printf conversions in the format, since nothing checks them here.
std::string Format(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// The baseline check compares whole readings with ==, so both counts must match exactly.
struct ProcessCounts {
    int threads = 0;
    int handles = 0;
    bool operator==(const ProcessCounts&) const = default;
};

// Threads and open handles of this process. One reading at a time, so that one reading's own handle
// never shows in another's count.
ProcessCounts ReadProcessCounts() {
    // The sampler thread and the director both take readings, so this lock is shared by every
    // caller.
    static std::mutex reading;
    std::lock_guard lock(reading);
    ProcessCounts counts;
    {
        // The status file is opened in its own scope so that it is closed before the descriptor
        // listing starts and is not counted there.
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind at position 0 tests for a prefix. atoi then skips the whitespace after the 8
            // characters of "Threads:", so "Threads:\t7" gives 7.
            if (line.rfind("Threads:", 0) == 0)
                counts.threads = std::atoi(line.c_str() + 8);
        }
    }
    // If the listing cannot be opened, the handle count stays 0.
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        // Only the "." and ".." entries start with a dot, so every descriptor is counted.
        while (const dirent* entry = ::readdir(listing))
            counts.handles += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(listing);
        // While it is open, the directory stream holds a descriptor of its own, which shows up in
        // its own listing. For example, entries 0 to 3, where 3 is the listing, give 4 and then 3.
        --counts.handles; // the listing's own
    }
    return counts;
}

// Peak counts, sampled every SamplePause on a thread of its own (counted in the baseline).
class Sampler {
public:
    // The sampling thread starts in the constructor. It therefore already runs when Director::run
    // reads the baseline, and so it is part of it.
    Sampler()
        : m_thread([this](std::stop_token stop) {
            // The jthread destructor requests the stop and joins, so the loop ends within about
            // one pause plus one reading.
            while (!stop.stop_requested()) {
                note(ReadProcessCounts());
                std::this_thread::sleep_for(SamplePause);
            }
        }) {}

    // A reading is taken right after the reset, so the peaks are not left at zero when they are
    // read before the sampler's next turn.
    void resetPeaks() {
        m_peakThreads.store(0);
        m_peakHandles.store(0);
        note(ReadProcessCounts());
    }

    // The two loads are separate, so the pair may come from two different moments.
    ProcessCounts peaks() const { return {m_peakThreads.load(), m_peakHandles.load()}; }

private:
    // On failure, compare_exchange_weak reloads seen. The loop ends once the store succeeds or
    // another thread has stored a value at least as high, and a spurious failure only repeats the
    // loop.
    static void raise(std::atomic<int>& peak, int value) {
        int seen = peak.load();
        while (value > seen && !peak.compare_exchange_weak(seen, value)) {
        }
    }

    void note(const ProcessCounts& counts) {
        raise(m_peakThreads, counts.threads);
        raise(m_peakHandles, counts.handles);
    }

    std::atomic<int> m_peakThreads{0};
    std::atomic<int> m_peakHandles{0};
    // Members are initialised in declaration order, so the thread's lambda only ever sees atomics
    // that already exist.
    std::jthread m_thread; // last, so it starts once the peaks exist
};

// How long the window's thread goes without turning its event loop: a heartbeat timer whose late ticks
// are the blocks. On a busy machine a tick is also late while the thread waits for a CPU, which is not
// the program's doing; the system's count of that wait is taken off. Made and ticking on the main
// thread; read from any.
class EventLoopLag {
public:
    // The three figures can come from different ticks. ownMs is the highest own block of any tick,
    // while gapMs and waitMs come from the single latest tick.
    struct Blocks {
        double ownMs = 0;  // the longest block less the wait for a CPU
        double gapMs = 0;  // the longest late tick as it was
        double waitMs = 0; // the wait for a CPU within that late tick
    };

    // /proc/thread-self resolves to the thread that opens it, so the object must be made on the
    // thread whose wait it measures, here the main thread. If the open fails, runQueueWait reads
    // nothing and reports 0.
    EventLoopLag()
        : m_schedulerStatistics(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        m_heartbeat.setTimerType(Qt::PreciseTimer);
        // With the timer as the context object, the slot runs on the timer's thread, so ticks are
        // late exactly when that thread's event loop is held up.
        QObject::connect(&m_heartbeat, &QTimer::timeout, &m_heartbeat, [this] { tick(); });
        // These starting points make the first tick's lateness count from construction.
        m_last = Clock::now();
        m_lastWait = runQueueWait();
        m_heartbeat.start(HeartbeatInterval);
    }
    ~EventLoopLag() { ::close(m_schedulerStatistics); }
    EventLoopLag(const EventLoopLag&) = delete;
    EventLoopLag& operator=(const EventLoopLag&) = delete;

    // The longest blocks since the last call.
    Blocks takeLongest() {
        // The director thread reads the figures while the main thread's ticks update them.
        std::lock_guard lock(m_mutex);
        // The figures are returned and reset to zero at once, so each scenario sees only the
        // blocks since its own start.
        return std::exchange(m_longest, Blocks{});
    }

private:
    // Nanoseconds this thread has waited on a run queue since it started (0 where the system keeps none).
    std::chrono::nanoseconds runQueueWait() const {
        char text[128];
        // Reading at offset 0 rereads the file from its start on every tick without a seek. One
        // byte is kept for the terminator.
        const ssize_t length = ::pread(m_schedulerStatistics, text, sizeof text - 1, 0);
        if (length <= 0)
            return {};
        text[length] = '\0';
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        // The first two fields of schedstat are nanoseconds on a CPU and nanoseconds waiting on a
        // run queue. Only the second is used.
        return std::sscanf(text, "%llu %llu", &running, &waiting) == 2 ? std::chrono::nanoseconds(waiting)
                                                                       : std::chrono::nanoseconds(0);
    }

    void tick() {
        const auto now = Clock::now();
        const auto wait = runQueueWait();
        // This can be negative when a tick comes early. Ticks 30 ms apart give 25 ms late.
        const auto late = now - m_last - HeartbeatInterval;
        // For example, 25 ms late with 10 ms of that spent waiting for a CPU gives an own block of
        // 15 ms.
        const auto waited = wait - m_lastWait;
        m_last = now;
        m_lastWait = wait;
        const Blocks blocks{MillisecondsOf(late - waited), MillisecondsOf(late), MillisecondsOf(waited)};
        std::lock_guard lock(m_mutex);
        if (blocks.ownMs > m_longest.ownMs)
            m_longest.ownMs = blocks.ownMs;
        if (blocks.gapMs > m_longest.gapMs) {
            m_longest.gapMs = blocks.gapMs;
            m_longest.waitMs = blocks.waitMs;
        }
    }

    static double MillisecondsOf(std::chrono::nanoseconds span) {
        return std::chrono::duration<double, std::milli>(span).count();
    }

    int m_schedulerStatistics;
    QTimer m_heartbeat;
    Clock::time_point m_last;
    std::chrono::nanoseconds m_lastWait{};
    std::mutex m_mutex;
    Blocks m_longest;
};

// The same program started again as the client side, with pipes on its standard input and output.
class ClientProcess {
public:
    explicit ClientProcess(std::uint16_t port) {
        int down[2];
        int up[2];
        // Every pipe end is close-on-exec, so the child only keeps the two that the dup2 actions
        // put on its standard input and output. Its input then ends once the parent closes its
        // write end.
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
            throw Error(QStringLiteral("Cannot make the pipes to the client side."));
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
        // The binary run is /proc/self/exe, this same program. The option and the port make it run
        // as the client side, and this string is only its argv[0].
        std::string program = "relayload";
        std::string option = ClientsOption;
        std::string portText = std::to_string(port);
        char* arguments[] = {program.data(), option.data(), portText.data(), nullptr};
        const int spawned = ::posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, arguments, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(down[0]);
        ::close(up[1]);
        m_down = ::fdopen(down[1], "w");
        m_up = ::fdopen(up[0], "r");
        if (spawned != 0 || !m_down || !m_up)
            throw Error(QStringLiteral("Cannot start the client side."));
    }

    // Closing its input ends the client side; it is killed if it has not ended after a while.
    ~ClientProcess() {
        // Closing the input ends the client side's read loop, so it returns on its own.
        std::fclose(m_down);
        const auto deadline = Clock::now() + SettleDeadline;
        // The wait polls every 10 ms up to SettleDeadline. After that the child is killed and
        // reaped with a blocking wait.
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill();
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::fclose(m_up);
        // getline allocates and grows m_buffer with malloc, so it is released with free.
        std::free(m_buffer);
    }

    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    void send(const std::string& line) {
        std::fputs(line.c_str(), m_down);
        std::fputc('\n', m_down);
        // The flush is needed because stdio buffers a pipe, and without it the client side would
        // wait for a command that is never written out.
        std::fflush(m_down);
    }

    std::string receive() {
        // getline blocks until a whole line or the end comes, and it grows m_buffer as needed. The
        // length includes the newline, which is stripped below.
        const ssize_t length = ::getline(&m_buffer, &m_capacity, m_up);
        if (length <= 0)
            throw Error(QStringLiteral("The client side ended."));
        return std::string(m_buffer,
                           static_cast<std::size_t>(length) - (m_buffer[length - 1] == '\n' ? 1 : 0));
    }

    // The watchdog thread calls this when the run hangs.
    void kill() noexcept { ::kill(m_pid, SIGKILL); }

private:
    pid_t m_pid = -1;
    FILE* m_down = nullptr;
    FILE* m_up = nullptr;
    char* m_buffer = nullptr;
    std::size_t m_capacity = 0;
};

// What the window would do; here they only count, on the window's thread.
class LoadReactions final : public relay::RelayReactions {
public:
    // A true call counts as a handshake and a false one as a disconnection. SetConnectedAt counts
    // as a handshake as well.
    void SetConnected(bool connected) override { ++(connected ? handshakes : disconnections); }
    void SetConnectedAt(std::uint32_t) override { ++handshakes; }
    void SetNewDeliveryStatus(const QString&, bool) override {}
    void SetOrderCompleted(const QString&) override {}
    void SetDeliveryStatus(const commons::JsonValue&) override {}

    // These are plain ints. The director reads them back through onWindowThread, on the same
    // thread that counts them.
    int handshakes = 0;
    int disconnections = 0;
};

// The listener's debug output, counted instead of printed: thousands of lines would only hide the figures.
std::atomic<long> g_connectLines{0};
std::atomic<long> g_disconnectLines{0};

// Connect and disconnect lines are counted whatever their type. Other debug lines are dropped, and
// any other type is printed to standard error.
void CountConnectionLines(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (message == u"RelayServerConnect")
        ++g_connectLines;
    else if (message == u"RelayServerDisconnect")
        ++g_disconnectLines;
    else if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// A new-delivery message of the usual size, its Hangul written as escapes like the real one.
QString DeliveryLikeMessage(int number) {
    auto data = commons::JsonValue::MakeObject();
    data->addPair(QStringLiteral("code"), QStringLiteral("CT_NEW_DELIVERY"));
    // The order number is zero-padded to five digits, so 42 gives "LOAD-00042".
    data->addPair(QStringLiteral("orderNo"), QStringLiteral("LOAD-%1").arg(number, 5, 10, QLatin1Char('0')));
    data->addPair(QStringLiteral("roadNameAddress"), QStringLiteral("서울특별시 강남구 테헤란로 152"));
    data->addPair(QStringLiteral("address"), QStringLiteral("서울특별시 강남구 역삼동 737"));
    data->addPair(QStringLiteral("addressDetail"), QStringLiteral("강남파이낸스센터 12층"));
    data->addPair(QStringLiteral("latitude"), QStringLiteral("37.5000"));
    data->addPair(QStringLiteral("longitude"), QStringLiteral("127.0364"));
    data->addPair(QStringLiteral("title"), QStringLiteral("양념치킨 반반"));
    data->addPair(QStringLiteral("quantity"), commons::JsonValue::MakeNumber(2));
    data->addPair(QStringLiteral("amount"), commons::JsonValue::MakeNumber(40000));
    data->addPair(QStringLiteral("paymentType"), commons::JsonValue::MakeNumber(1));
    return commons::MakeResponseJson(200, QStringLiteral("OK"), std::move(data));
}

struct Outcome {
    std::string title;
    Figures figures;
    ProcessCounts peak;
    // This is measured from the client side's closedAt. No value means the counts did not return
    // to the baseline within SettleDeadline.
    std::optional<double> backToBaselineMs; // none: not within SettleDeadline
    EventLoopLag::Blocks longestBlock;
    long lost = 0;                   // replies, pushes and lines that never arrived
    std::vector<std::string> lines;  // the scenario's own figures
    std::vector<std::string> faults; // anything else that went wrong
};

class Director {
public:
    // The Director is built on the director thread, and its Sampler starts there. It holds only
    // references, all owned by RunListenerSide and kept alive until the director thread is joined.
    Director(relay::RelayServer& server, QObject& window, const LoadReactions& reactions,
             ClientProcess& clients, EventLoopLag& lag)
        : m_server(server)
        , m_window(window)
        , m_reactions(reactions)
        , m_clients(clients)
        , m_lag(lag) {}

    // Runs every scenario, prints the figures; true when every goal held.
    bool run();

private:
    template <typename Work> void onWindowThread(Work work) {
        // BlockingQueuedConnection posts the work to m_window's thread and waits until it has run.
        // That keeps locals captured by reference alive, but it would deadlock if called from the
        // window's thread itself.
        QMetaObject::invokeMethod(&m_window, std::move(work), Qt::BlockingQueuedConnection);
    }

    Outcome scenario(std::string title, const std::string& command,
                     const std::function<void(Outcome&)>& windowPart = {});
    bool waitForConnections(int count);
    void expectNone(Outcome& outcome, const char* figure, const char* fault);

    Outcome idle();
    Outcome concurrent();
    Outcome resets();
    Outcome cycles();
    Outcome slowReaders();
    Outcome hangingLines();

    relay::RelayServer& m_server;
    QObject& m_window;
    const LoadReactions& m_reactions;
    ClientProcess& m_clients;
    EventLoopLag& m_lag;
    Sampler m_sampler;
    ProcessCounts m_baseline;
};

// The check polls every millisecond for an exact match, so a count above the target also keeps it
// waiting until the deadline.
bool Director::waitForConnections(int count) {
    const auto deadline = Clock::now() + SettleDeadline;
    while (m_server.connectionCount() != count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Outcome Director::scenario(std::string title, const std::string& command,
                           const std::function<void(Outcome&)>& windowPart) {
    Outcome outcome;
    outcome.title = std::move(title);
    // The peaks and the lag are reset before the command, so the figures cover this scenario
    // alone.
    m_sampler.resetPeaks();
    m_lag.takeLongest();
    m_clients.send(command);
    std::string answer = m_clients.receive();
    // The client side answers ReadyAnswer when it waits for a go-ahead. The window part does its
    // share, sends the go-ahead, and then the done line follows.
    if (answer == ReadyAnswer && windowPart) {
        windowPart(outcome);
        answer = m_clients.receive();
    }
    // Only a line starting with DoneAnswer carries figures. A failure line, or an unexpected ready
    // line, becomes a fault with no figures.
    if (answer.rfind(DoneAnswer, 0) != 0) {
        outcome.faults.push_back("client side: " + answer);
        return outcome;
    }
    outcome.figures = ParseFigures(answer);

    // Back to baseline, timed from the moment the last client left.
    const auto closedAt = Clock::time_point(
        std::chrono::nanoseconds(static_cast<std::int64_t>(FigureNumber(outcome.figures, "closedAt"))));
    // The deadline counts from whichever is later, so an answer read long after the close still
    // leaves the full SettleDeadline.
    const auto deadline = std::max(closedAt, Clock::now()) + SettleDeadline;
    while (!(ReadProcessCounts() == m_baseline) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The counts are read once more because the loop may have ended on the deadline. The time is
    // from closedAt to now, so it includes the delay in reading the answer, and it is clamped at
    // zero.
    if (ReadProcessCounts() == m_baseline)
        outcome.backToBaselineMs = std::max(0.0, MillisecondsBetween(closedAt, Clock::now()));
    outcome.peak = m_sampler.peaks();
    outcome.longestBlock = m_lag.takeLongest();
    return outcome;
}

void Director::expectNone(Outcome& outcome, const char* figure, const char* fault) {
    const double count = FigureNumber(outcome.figures, figure);
    if (count != 0)
        outcome.faults.push_back(Format("%s: %.0f", fault, count));
}

std::string RoundTrips(const Figures& figures) {
    return Format("ping round trip p50 %.3f ms, p99 %.3f ms, max %.3f ms (%.0f pings, %.0f refused)",
                  FigureNumber(figures, "rttP50"), FigureNumber(figures, "rttP99"),
                  FigureNumber(figures, "rttMax"), FigureNumber(figures, "pingsSent"),
                  FigureNumber(figures, "pingsRefused"));
}

Outcome Director::idle() {
    Outcome outcome =
        scenario(Format("idle: one client, a handshake and %d pings one after another", IdlePingCount),
                 Format("%s %d", IdleScenario, IdlePingCount));
    // A lost handshake counts the same as a lost ping.
    outcome.lost = static_cast<long>(FigureNumber(outcome.figures, "pingsLost") +
                                     FigureNumber(outcome.figures, "handshakesLost"));
    outcome.lines.push_back(RoundTrips(outcome.figures));
    return outcome;
}

Outcome Director::concurrent() {
    Outcome outcome = scenario(Format("under load: %d clients at once, each a handshake and %d pings",
                                      ConcurrentClientCount, PingsPerClient),
                               Format("%s %d %d", ConcurrentScenario, ConcurrentClientCount, PingsPerClient));
    const Figures& f = outcome.figures;
    outcome.lost = static_cast<long>(FigureNumber(f, "pingsLost") + FigureNumber(f, "handshakesLost"));
    outcome.lines.push_back(RoundTrips(f));
    outcome.lines.push_back(
        Format("connections and handshakes took %.0f ms; %.0f handshakes accepted (each replaces the key)",
               FigureNumber(f, "connectAndHandshakeMs"), FigureNumber(f, "handshakesAccepted")));
    expectNone(outcome, "connectFailures", "connections refused");
    // keyFound is 1 when an issued key got a real ping reply, or when no key was issued at all.
    if (FigureNumber(f, "keyFound") != 1)
        outcome.faults.push_back("no issued key was the listener's current one");
    return outcome;
}

Outcome Director::resets() {
    Outcome outcome =
        scenario(Format("abrupt disconnects: %d clients reset (RST) after a request, mid-line or at once",
                        ResetClientCount),
                 Format("%s %d", ResetScenario, ResetClientCount));
    expectNone(outcome, "connectFailures", "connections refused");
    if (FigureNumber(outcome.figures, "servedAfter") != 1)
        outcome.faults.push_back("a new client was not served afterwards");
    return outcome;
}

Outcome Director::cycles() {
    Outcome outcome = scenario(
        Format("connect/close cycles: %d, each with one ping, on %d threads", CycleCount, CycleThreads),
        Format("%s %d %d", CycleScenario, CycleCount, CycleThreads));
    const Figures& f = outcome.figures;
    // Connects that waited for a repeated opening are only reported. Only refused connections and
    // lost replies count against the goals.
    outcome.lost = static_cast<long>(FigureNumber(f, "repliesLost"));
    outcome.lines.push_back(Format(
        "%.0f cycles a second; connect p50 %.2f ms, p99 %.1f ms, max %.1f ms; %.0f "
        "connects waited for a repeated opening (a full backlog)",
        FigureNumber(f, "cyclesPerSecond"), FigureNumber(f, "connectP50"), FigureNumber(f, "connectP99"),
        FigureNumber(f, "connectMax"), FigureNumber(f, "connectsRepeated")));
    expectNone(outcome, "connectFailures", "connections refused");
    return outcome;
}

Outcome Director::slowReaders() {
    std::vector<double> broadcastMs;
    int failedBroadcasts = 0;
    // broadcastMs and failedBroadcasts are written only inside onWindowThread calls, which the
    // director waits on. They are read after scenario returns, so they need no lock.
    const auto broadcast = [&](Outcome& outcome) {
        // The wait covers the slow readers' raw sockets and the fast clients' connections, which
        // are all open before the client side reports ready.
        if (!waitForConnections(SlowReaderCount + FastClientCount))
            outcome.faults.push_back("not every client was connected before the broadcasts");
        for (int n = 0; n < BroadcastCount; ++n) {
            // One broadcast per turn of the event loop, as each start button pushes one order.
            onWindowThread([&, n] {
                const auto start = Clock::now();
                try {
                    m_server.BroadcastMessage(DeliveryLikeMessage(n));
                } catch (const Error&) {
                    ++failedBroadcasts;
                }
                broadcastMs.push_back(MillisecondsBetween(start, Clock::now()));
            });
        }
        // The go-ahead carries the number of broadcasts. The client side takes it as the count
        // each client should get.
        m_clients.send(Format("%s %d", GoAhead, BroadcastCount));
    };
    // This is the size of one sealed push line plus the two line-end bytes. It is used only in the
    // title.
    const auto lineBytes = commons::SealLine(DeliveryLikeMessage(0), QStringLiteral("{load}")).size() + 2;
    Outcome outcome =
        scenario(Format("slow readers: %d clients taking %d bytes every %d ms, %d reading at once; "
                        "%d broadcasts of %lld-byte lines",
                        SlowReaderCount, SlowReadBytes, SlowReadPauseMs, FastClientCount, BroadcastCount,
                        static_cast<long long>(lineBytes)),
                 Format("%s %d %d %d %d %d", SlowReaderScenario, SlowReaderCount, FastClientCount,
                        BroadcastCount, SlowReadBytes, SlowReadPauseMs),
                 broadcast);
    const Figures& f = outcome.figures;
    // Lost pushes and lines are computed as expected minus received. The client side caps each
    // slow reader's lines at the number of broadcasts sent.
    const double pushesLost = FigureNumber(f, "pushesExpected") - FigureNumber(f, "pushesReceived");
    const double linesLost = FigureNumber(f, "slowLinesExpected") - FigureNumber(f, "slowLinesReceived");
    outcome.lost = static_cast<long>(pushesLost + linesLost + FigureNumber(f, "handshakesLost"));
    const Spread spread = SpreadOf(broadcastMs);
    outcome.lines.push_back(
        Format("a broadcast on the window's thread: p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d failed",
               spread.p50, spread.p99, spread.max, failedBroadcasts));
    outcome.lines.push_back(Format(
        "pushes to the fast clients lost: %.0f of %.0f; lines to the slow readers lost: %.0f of %.0f",
        pushesLost, FigureNumber(f, "pushesExpected"), linesLost, FigureNumber(f, "slowLinesExpected")));
    expectNone(outcome, "slowEndedByServer", "slow readers the listener cut off");
    return outcome;
}

Outcome Director::hangingLines() {
    double closeMs = 0;
    const auto closeAndReopen = [&](Outcome& outcome) {
        if (!waitForConnections(HangingClientCount))
            outcome.faults.push_back("not every hanging client was connected before the close");
        // As the callback test does it: the window's thread closes the listener, then opens it again.
        onWindowThread([&] {
            const auto start = Clock::now();
            m_server.close();
            closeMs = MillisecondsBetween(start, Clock::now());
            try {
                m_server.open();
            } catch (const Error& error) {
                // The director is blocked in onWindowThread at this point, so writing to its
                // outcome from the window's thread does not race.
                outcome.faults.push_back("reopening: " + error.message().toStdString());
            }
        });
        // The number after the go-ahead is left out because the hanging scenario ignores it.
        m_clients.send(GoAhead);
    };
    Outcome outcome = scenario(
        Format("hanging lines: %d clients stop in the middle of a request; the listener closes and reopens",
               HangingClientCount),
        Format("%s %d", HangingScenario, HangingClientCount), closeAndReopen);
    outcome.lines.push_back(
        Format("closing the listener with them hanging took %.1f ms on the window's thread", closeMs));
    if (FigureNumber(outcome.figures, "servedWhileHanging") != 1)
        outcome.faults.push_back("another client was not served while the lines hung");
    const double ended = FigureNumber(outcome.figures, "endedByClose");
    // Each hanging client should see its stream end after the close. The client side counts the
    // ends it saw within ReplyDeadline.
    if (ended != HangingClientCount)
        outcome.faults.push_back(
            Format("the close ended %.0f of %d hanging connections", ended, HangingClientCount));
    return outcome;
}

bool Director::run() {
    // The baseline is taken with the listener open, the client side started, and the sampler
    // thread and heartbeat timer already in place. Each scenario must return to exactly these
    // counts.
    m_baseline = ReadProcessCounts();
    std::printf("baseline: %d threads, %d handles (listener open, client side started)\n\n",
                m_baseline.threads, m_baseline.handles);
    // Elements of a braced list are evaluated in order, so the scenarios run one after another as
    // listed.
    const Outcome outcomes[] = {idle(), concurrent(), resets(), cycles(), slowReaders(), hangingLines()};

    std::vector<std::string> lostIn, slowBackIn, blockedIn, faultsIn;
    for (const Outcome& outcome : outcomes) {
        std::printf("%s\n", outcome.title.c_str());
        for (const std::string& line : outcome.lines)
            std::printf("  %s\n", line.c_str());
        std::printf("  lost: %ld; peak %d threads, %d handles; ", outcome.lost, outcome.peak.threads,
                    outcome.peak.handles);
        if (outcome.backToBaselineMs)
            std::printf("back to baseline %.1f ms after the last client left\n", *outcome.backToBaselineMs);
        else
            std::printf("NOT back to baseline within %lld s\n",
                        static_cast<long long>(SettleDeadline.count()));
        std::printf(
            "  window's thread longest block: %.1f ms (longest late heartbeat %.1f ms; the thread waited "
            "%.1f ms for a CPU in that gap)\n",
            outcome.longestBlock.ownMs, outcome.longestBlock.gapMs, outcome.longestBlock.waitMs);
        for (const std::string& fault : outcome.faults)
            std::printf("  FAULT: %s\n", fault.c_str());
        std::printf("\n");
        // The scenario name is the title up to its colon, for example "idle".
        const std::string name = outcome.title.substr(0, outcome.title.find(':'));
        if (outcome.lost != 0)
            lostIn.push_back(name);
        // A missing time and a time over 1000 ms both fail this goal.
        if (!outcome.backToBaselineMs ||
            *outcome.backToBaselineMs > std::chrono::duration<double, std::milli>(BaselineGoal).count())
            slowBackIn.push_back(name);
        if (outcome.longestBlock.ownMs > LongestBlockGoalMs)
            blockedIn.push_back(name);
        if (!outcome.faults.empty())
            faultsIn.push_back(name);
    }

    int handshakes = 0;
    int disconnections = 0;
    onWindowThread([&] {
        handshakes = m_reactions.handshakes;
        disconnections = m_reactions.disconnections;
    });
    std::printf("reactions on the window's thread: %d accepted handshakes, %d disconnections\n", handshakes,
                disconnections);
    std::printf("connections: %ld accepted, %ld ended (the listener's debug output)\n\n",
                g_connectLines.load(), g_disconnectLines.load());

    const auto verdict = [](const char* goal, const std::vector<std::string>& failedIn) {
        std::string where;
        for (const std::string& name : failedIn)
            where += (where.empty() ? "" : ", ") + name;
        std::printf("%-48s %s%s\n", goal, failedIn.empty() ? "held" : "NOT held in ", where.c_str());
        return failedIn.empty();
    };
    // Each verdict is called before the &&, so every goal's line is printed even after an earlier
    // one fails.
    bool held = verdict("goal: nothing lost", lostIn);
    held = verdict("goal: threads and handles back within 1 s", slowBackIn) && held;
    held = verdict("goal: window's thread never blocked > 50 ms", blockedIn) && held;
    held = verdict("every other check", faultsIn) && held;
    // Every connection the listener logged must also have been logged as ended. No line is printed
    // for this check.
    held = held && g_connectLines.load() == g_disconnectLines.load();
    return held;
}

} // namespace

int RunListenerSide() {
    // With SIGPIPE ignored, writing to a pipe or socket whose other end has closed returns an
    // error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(CountConnectionLines);
    // QCoreApplication keeps references to argc and argv, so both must outlive it. Here they live
    // for the whole function.
    int argc = 1;
    char name[] = "relayload";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    // This plain QObject on the main thread stands for the window. It is the target of
    // onWindowThread and of the UI poster.
    QObject window;
    relay::QtUiPoster poster(&window);
    relay::RelayServer server(poster);
    LoadReactions reactions;
    relay::RelayProtocol protocol(server, reactions);
    // A throwaway key for this run only; it reaches the client side through a pipe, never a command line.
    const QString authKey = platform::CreateGuidText().value_or(QStringLiteral("{load-run}"));
    server.authKey().set(authKey);
    // A port the system picks on 127.0.0.1, so the program's own 8020..8030 stay free.
    server.setPort(0);
    server.open();

    std::printf("relayload: listener on 127.0.0.1:%u, %u cores; load average at start: ", server.port(),
                std::thread::hardware_concurrency());
    std::ifstream loadAverage("/proc/loadavg");
    std::string average;
    std::getline(loadAverage, average);
    std::printf("%s\n", average.c_str());

    // The client side is started after open so that the chosen port can be passed on. The first
    // line it reads is the key.
    ClientProcess clients(server.port());
    clients.send(authKey.toStdString());
    // The heartbeat timer is made on the main thread, but it only ticks once application.exec
    // runs.
    EventLoopLag lag;

    std::mutex finishing;
    std::condition_variable finished;
    bool done = false;
    int status = 2;
    // If run throws, status stays 2.
    std::thread director([&] {
        try {
            status = Director(server, window, reactions, clients, lag).run() ? 0 : 1;
        } catch (const Error& error) {
            std::fprintf(stderr, "relayload: %s\n", error.what());
        }
        {
            std::lock_guard lock(finishing);
            done = true;
        }
        finished.notify_all();
        // The quit is queued to the application's thread, so exec returns and the main thread goes
        // on to join.
        QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    // Stops the run by itself when something hangs.
    std::thread watchdog([&] {
        std::unique_lock lock(finishing);
        // The predicate guards against a missed notify. If it is still false after RunLimit, the
        // run is cut off.
        if (!finished.wait_for(lock, RunLimit, [&] { return done; })) {
            std::fprintf(stderr, "relayload: stopped after %lld s\n",
                         static_cast<long long>(RunLimit.count()));
            clients.kill();
            // _Exit ends the process without running destructors or exit handlers, so a hung
            // thread cannot hold it up.
            std::_Exit(2);
        }
    });
    application.exec();
    director.join();
    watchdog.join();
    // Once the director has ended, the listener is closed before the objects it uses go out of
    // scope.
    server.close();
    return status;
}

} // namespace vantrel::load
