// How quickly the window reacts to its client, measured with the real window offscreen, the real
// listener on loopback and a client in the same process:
//
// - ReactionDelay: a client's request line to the reaction having run on the window's thread. The
//   client sends RC_SET_ORDER_COMPLETED; the reaction's last step pushes the done message, so the
//   round trip to that push bounds the delay from above. The window stays on the start page, where
//   the reaction does nothing else, so none of the scenarios' deliberate pauses is counted. Measured
//   with the window's link log recording every line (its window closed), as the program runs, and
//   without any observer, as before the log existed.
// - ReconnectReport: the reconnection time the window reports against the client's own clock, from
//   the moment its connect succeeded after the reopening to the handshake reply. The window's figure
//   is read from the tick counter itself (the label shows only hundredths, and is checked against it).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "peer/PartnerProgram.h"
#include "peer/RelayPeer.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QByteArray SampleData = QByteArrayLiteral(
    R"({"menus":[{"title":"M","quantity":1,"amount":1000,"paymentType":0},)"
    R"({"title":"N","quantity":1,"amount":1000,"paymentType":0}],)"
    R"("addresses":[{"orderNo":"B1","latitude":"37.5","longitude":"127.0","addressJibun":"J","addressRoad":"R",)"
    R"("addressDetail":"D"},{"orderNo":"B2","latitude":"37.5","longitude":"127.0","addressJibun":"J",)"
    R"("addressRoad":"R","addressDetail":"D"}]})");

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values.at(index);
}

class BenchWindow {
public:
    BenchWindow() {
        QFile file(m_data.filePath(QStringLiteral("sampleData.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(SampleData) != SampleData.size())
            std::abort();
        file.close();
        window.setErrorReporter([](const QString& message) { qFatal("%s", qPrintable(message)); });
        window.setSampleDataFolder(m_data.path());
        window.relayServer().setPortRange(relay::SystemPickedPort);
        window.show();
        runEventsUntil([this] { return window.OrderList() != nullptr; });
    }
    ~BenchWindow() { window.close(); }

    // The window's events are handled as they come (no sleeping poll, which would add to every figure).
    void runEventsUntil(const std::function<bool()>& done) {
        if (!driver.waitFor(done, std::chrono::minutes(1)))
            qFatal("The window did not get there within a minute.");
    }
    void click(const char* name) {
        if (!driver.click(QString::fromLatin1(name)))
            qFatal("%s cannot be clicked.", name);
    }

    TfrmVantrelDeliveryMain window;
    WizardDriver driver{window};

private:
    QTemporaryDir m_data;
};

void ReactionDelay(benchmark::State& state) {
    const int requests = static_cast<int>(state.range(0));
    // Outlives the window, whose listener calls it until it closes.
    BenchWindow bench;
    // The window records every line in its link log from the start; without it is the cost before.
    if (state.range(1) == 0)
        bench.window.relayServer().setLinkObserver(nullptr);
    peer::RelayPeer client;
    client.connect();
    client.sendHandshake(peer::HandshakeRequest{bench.driver.authKey(), std::nullopt});
    bench.runEventsUntil([&] { return client.hasReply(); });
    client.takeReply();

    for (auto _ : state) {
        std::vector<double> delaysUs;
        delaysUs.reserve(static_cast<std::size_t>(requests));
        bool finished = false;
        std::mutex finishedMutex;
        std::thread driver([&] {
            for (int i = 0; i < requests; ++i) {
                // The connection pauses 1 ms after each request; the next one must not wait for that.
                std::this_thread::sleep_for(2ms);
                const auto sent = Clock::now();
                client.sendOrderCompleted(QStringLiteral("B1"));
                if (!client.waitPush(5s))
                    std::abort();
                delaysUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            std::lock_guard lock(finishedMutex);
            finished = true;
        });
        bench.runEventsUntil([&] {
            std::lock_guard lock(finishedMutex);
            return finished;
        });
        driver.join();
        state.counters["p50_us"] = Percentile(delaysUs, 0.50);
        state.counters["p99_us"] = Percentile(delaysUs, 0.99);
        state.counters["max_us"] = Percentile(delaysUs, 1.0);
    }
}
BENCHMARK(ReactionDelay)
    ->ArgNames({"requests", "linkLog"})
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The real tick counter, with the two readings the window's figure is made of kept for comparison:
// the reopening (the page's first reading on the window's thread) and the handshake (read on its
// connection's thread right after the accepted reply went out).
class RecordingTicks {
public:
    std::uint32_t read() {
        const std::uint32_t now = platform::TickCount();
        std::lock_guard lock(m_mutex);
        if (std::this_thread::get_id() != m_windowThread)
            m_handshake = now;
        else if (!m_reopening)
            m_reopening = now;
        return now;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_reopening.reset();
        m_handshake.reset();
    }
    std::optional<std::uint32_t> reportedMs() {
        std::lock_guard lock(m_mutex);
        if (!m_reopening || !m_handshake)
            return std::nullopt;
        return *m_handshake - *m_reopening;
    }

private:
    const std::thread::id m_windowThread = std::this_thread::get_id();
    std::mutex m_mutex;
    std::optional<std::uint32_t> m_reopening;
    std::optional<std::uint32_t> m_handshake;
};

// The label's text for a figure in milliseconds, in the window's format.
QString ShownSeconds(std::uint32_t ms) {
    const std::uint32_t centiseconds = (ms + 5) / 10;
    return QString::number(centiseconds / 100) + QLocale().decimalPoint() +
           QStringLiteral("%1").arg(centiseconds % 100, 2, 10, QLatin1Char('0'));
}

void ReconnectReport(benchmark::State& state) {
    BenchWindow bench;
    RecordingTicks ticks;
    bench.window.setTickSource([&] { return ticks.read(); });
    peer::PartnerBehaviour behaviour;
    behaviour.authKey = bench.driver.authKey();
    behaviour.port = bench.driver.port();
    behaviour.pollInterval = 1ms; // sees the reopening within a millisecond, without spinning a core
    peer::PartnerProgram partner(behaviour);
    partner.start();
    auto* clock = bench.window.findChild<QTimer*>(QStringLiteral("tmCheckReconnected"));
    auto& server = bench.window.relayServer();

    std::vector<double> differencesMs;
    std::vector<double> reportedMs;
    for (auto _ : state) {
        // A fresh handshake on the service page, then the callback page's drop, then the wait.
        if (bench.driver.currentPage() != TPageIndex::piStartTest)
            bench.click("btnGotoFirst");
        bench.click("btnStart");
        const int handshakes = partner.events().handshakes;
        server.close();
        server.open();
        bench.runEventsUntil([&] { return bench.driver.boxesTicked(TPageIndex::piInitService); });
        bench.runEventsUntil([&] { return partner.events().handshakes > handshakes; });
        bench.click("btnNext");
        if (!bench.driver.tickOperatorBoxes())
            qFatal("The callback page's boxes cannot be ticked.");
        const int drops = partner.events().disconnections;
        server.close();
        // The disconnection reactions were posted before close() returned: handled here, on this page.
        QCoreApplication::processEvents();
        bench.runEventsUntil([&] { return partner.events().disconnections > drops; });
        const int before = partner.events().handshakes;
        ticks.clear();
        bench.click("btnNext");
        bench.runEventsUntil([&] { return partner.events().handshakes > before && !clock->isActive(); });
        const std::optional<std::uint32_t> reading = ticks.reportedMs();
        // The pair recorded must be the pair the window compared: its label shows the same figure.
        if (!reading || bench.driver.reconnectFigure() != ShownSeconds(*reading)) {
            state.SkipWithError("the recorded readings are not the window's figure");
            break;
        }
        const double reported = *reading;
        const double measured =
            std::chrono::duration<double, std::milli>(*partner.events().lastReconnect).count();
        reportedMs.push_back(reported);
        differencesMs.push_back(reported - measured);
    }
    if (differencesMs.empty())
        return;
    state.counters["reported_ms_p50"] = Percentile(reportedMs, 0.5);
    state.counters["diff_ms_p50"] = Percentile(differencesMs, 0.5);
    state.counters["diff_ms_p90"] = Percentile(differencesMs, 0.9);
    state.counters["diff_ms_max"] = Percentile(differencesMs, 1.0);
    state.counters["diff_ms_min"] = Percentile(differencesMs, 0.0);
}
BENCHMARK(ReconnectReport)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vantrel

int main(int argc, char** argv) {
    // The window publishes its port in the per-user settings: keep that away from the real ones.
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
