// How long the link log keeps the window's thread from its other work while rows pour in, with the log
// window shown (offscreen) and the log already at its bound, so every batch also drops the oldest rows.
//
// A thread hands over `rate` observations a second, as connection threads do; the window's thread runs
// its event loop with a 1 ms timer whose late ticks are the figure: the longest gap between two ticks
// is the longest the thread was busy with something else, the link log's batches above all.
// - SteadyRate: `rate` rows a second for three seconds.
// - Burst: 20,000 rows handed over at once.
//
// EvidenceReportOfFullLog is what making the evidence report of a full log costs, and the longest
// closing the window waits for it;
// EvidenceReportOfHostileLog the same for 600, 4,000 and 20,000 rows of a partner that sends 10 KB
// fields, with the memory it takes at its peak.
// FilterKeystroke is what one keystroke in the filter box costs over a full log, DescribeCost what a
// row costs the first time it is shown, searched or saved.
//
// And what the log adds to a request on a connection thread: ObservationCost is one observation as the
// relay makes it (time, the two keys of the moment, the message text) handed to the model. A request
// makes two or three.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "relay/HandOff.h"
#include "relay/RelayServer.h"
#include "VantrelDeliveryMain/EvidenceReport.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

relay::LinkObservation Verdict(int n) {
    relay::LinkObservation observation;
    observation.utcMs = QDateTime::currentMSecsSinceEpoch();
    observation.connection = 1 + n % 4;
    observation.direction = relay::LinkDirection::FromPartner;
    observation.passPhrase = relay::LinkPassPhrase::SignKey;
    observation.text =
        QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B%1","status":true})").arg(n);
    observation.lineLength = 120;
    observation.signKey = QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}");
    return observation;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1)));
}

// Runs the event loop until `done`, recording the gaps between 1 ms timer ticks.
std::vector<double> GapsUntil(const std::function<bool()>& done) {
    std::vector<double> gapsMs;
    QEventLoop loop;
    QTimer tick;
    QElapsedTimer since;
    since.start();
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        gapsMs.push_back(static_cast<double>(since.nsecsElapsed()) / 1e6);
        since.restart();
        if (done())
            loop.quit();
    });
    tick.start(1);
    loop.exec();
    return gapsMs;
}

// A full log shown in its window.
struct ShownLog {
    ShownLog() {
        for (int i = 0; i < LinkLogModel::DefaultMaxRows; ++i)
            log.observe(Verdict(i));
        log.flush();
        window.resize(760, 520);
        window.show();
        QCoreApplication::processEvents();
    }
    LinkLogModel log;
    LinkLogWindow window{log};
};

void Report(benchmark::State& state, const std::vector<double>& gapsMs) {
    state.counters["gap_ms_p50"] = Percentile(gapsMs, 0.5);
    state.counters["gap_ms_p99"] = Percentile(gapsMs, 0.99);
    state.counters["gap_ms_max"] = Percentile(gapsMs, 1.0);
}

void SteadyRate(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    ShownLog shown;
    for (auto _ : state) {
        std::atomic<bool> finished{false};
        std::thread feeder([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 3 * rate; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
                shown.log.observe(Verdict(i));
            }
            finished = true;
        });
        const std::vector<double> gaps = GapsUntil([&] { return finished.load(); });
        feeder.join();
        Report(state, gaps);
    }
}
BENCHMARK(SteadyRate)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Burst(benchmark::State& state) {
    ShownLog shown;
    for (auto _ : state) {
        for (int i = 0; i < LinkLogModel::DefaultMaxRows; ++i)
            shown.log.observe(Verdict(i));
        const qint64 target = shown.log.droppedRows() + LinkLogModel::DefaultMaxRows;
        const std::vector<double> gaps = GapsUntil([&] { return shown.log.droppedRows() >= target; });
        Report(state, gaps);
    }
}
BENCHMARK(Burst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One keystroke in the filter box over a full log that the text matches nowhere, so every row's every
// field is searched: the first keystroke also describes every row, the next ones find them described.
void FilterKeystroke(benchmark::State& state) {
    constexpr int Runs = 5;
    const bool first = state.range(0) != 0;
    // Made beforehand and destroyed afterwards: only the keystrokes are timed.
    std::vector<std::unique_ptr<LinkLogModel>> logs;
    std::vector<std::unique_ptr<LinkLogFilter>> filters;
    for (int run = 0; run < Runs; ++run) {
        logs.push_back(std::make_unique<LinkLogModel>());
        for (int i = 0; i < LinkLogModel::DefaultMaxRows; ++i)
            logs.back()->observe(Verdict(i));
        logs.back()->flush();
        filters.push_back(std::make_unique<LinkLogFilter>(logs.back().get()));
        if (!first)
            filters.back()->setText(QStringLiteral("nowhere!"));
        benchmark::DoNotOptimize(filters.back()->rowCount()); // filtering happens when rows are asked for
    }
    int run = 0;
    for (auto _ : state) {
        LinkLogFilter& filter = *filters.at(static_cast<std::size_t>(run++));
        filter.setText(QStringLiteral("nowhere"));
        benchmark::DoNotOptimize(filter.rowCount());
    }
}
// The first keystroke in the shown window's filter box, once the window has had a second to itself.
void FirstKeystrokeInShownWindow(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto shown = std::make_unique<ShownLog>();
        QElapsedTimer idle;
        idle.start();
        GapsUntil([&] { return idle.elapsed() > 1000; });
        auto* filter = shown->window.findChild<QLineEdit*>(QStringLiteral("edFilter"));
        state.ResumeTiming();
        filter->setText(QStringLiteral("nowhere"));
        state.PauseTiming();
        shown.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(FirstKeystrokeInShownWindow)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(FilterKeystroke)->ArgName("first")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// What turning one observation into a row costs the window's thread: a verdict, a push with its
// Hangul, an event.
void DescribeCost(benchmark::State& state) {
    relay::LinkObservation push = Verdict(7);
    push.direction = relay::LinkDirection::ToPartner;
    push.text = QStringLiteral(
        R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY","orderNo":"B2412","roadNameAddress":"",)"
        R"("address":"\uC11C\uC6B8 \uAC15\uB0A8\uAD6C","addressDetail":"101\uD638","phoneNo":"05068279997",)"
        R"("latitude":"37.5","longitude":"127.0","title":"M","quantity":1,"amount":1000,"paymentType":0,)"
        R"("memo":"Memo\uB294 \uC5B8\uC81C\uB098"}})");
    const relay::LinkObservation observations[] = {Verdict(7), push, [] {
                                                       relay::LinkObservation connected;
                                                       connected.kind = relay::LinkEventKind::Connected;
                                                       return connected;
                                                   }()};
    for (auto _ : state) {
        for (const relay::LinkObservation& observation : observations)
            benchmark::DoNotOptimize(DescribeLink(observation));
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(DescribeCost);

// Writes the evidence report of `run` as the report button does on its thread, and tells the longest
// time between two of its cancellation checks: the longest closing the window would wait for it.
double WriteReport(const EvidenceRun& run, const QString& folder) {
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    qint64 longestNs = 0;
    WriteEvidenceReport(run, EvidenceFiles(QDir(folder).filePath(QStringLiteral("report.pdf"))), [&] {
        longestNs = std::max(longestNs, sinceCheck.nsecsElapsed());
        sinceCheck.restart();
        return false;
    });
    return static_cast<double>(std::max(longestNs, sinceCheck.nsecsElapsed())) / 1e9;
}

// The evidence report of a full log, made and saved as its three files: what the report button costs.
void EvidenceReportOfFullLog(benchmark::State& state) {
    LinkLogModel log;
    for (int i = 0; i < LinkLogModel::DefaultMaxRows; ++i)
        log.observe(Verdict(i));
    log.flush();
    EvidenceRun run = ThisBuildRun();
    run.linkLog = log.events();
    QTemporaryDir dir;
    for (auto _ : state)
        state.counters["longest_wait_s"] = WriteReport(run, dir.path());
}
BENCHMARK(EvidenceReportOfFullLog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A field as a hostile partner fills it: 10 KB without a space, Hangul among it.
QString HostileField(int n) {
    QString field = QStringLiteral("B%1-").arg(n);
    while (field.size() < 10 * 1024)
        field += QStringLiteral("주문번호가나다-0123456789-ABCDEFGHIJ/");
    field.truncate(10 * 1024);
    return field;
}

// Rows of a partner that sends 10 KB fields: verdicts for a 10 KB order number, and requests whose
// 10 KB request code is none (the row's message column and summary both carry it).
std::deque<LinkEvent> HostileLog(qsizetype rows) {
    std::deque<LinkEvent> log;
    for (qsizetype i = 0; i < rows; ++i) {
        relay::LinkObservation observation = Verdict(static_cast<int>(i));
        const QString field = HostileField(static_cast<int>(i));
        observation.text =
            i % 2 == 0
                ? QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"%1","status":true})")
                      .arg(field)
                : QStringLiteral(R"({"requestCode":"%1","orderNo":"B%2"})").arg(field).arg(i);
        observation.lineLength = 16000;
        log.push_back(DescribeLink(observation));
    }
    return log;
}

// The resident set: now, and at its peak since the last ResetPeakMemory, in MB (Linux).
double MemoryMb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}
void ResetPeakMemory() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The evidence report of a log whose partner sent 10 KB fields, made and saved as the report button
// makes it on its thread: how long it takes, how much memory it takes on top of the log, and the
// longest closing the window would wait for it.
void EvidenceReportOfHostileLog(benchmark::State& state) {
    EvidenceRun run = ThisBuildRun();
    run.linkLog = HostileLog(state.range(0));
    QTemporaryDir dir;
    for (auto _ : state) {
        const double before = MemoryMb("VmRSS:");
        ResetPeakMemory();
        state.counters["longest_wait_s"] = WriteReport(run, dir.path());
        const double peak = MemoryMb("VmHWM:");
        state.counters["log_MB"] = before;
        state.counters["peak_MB"] = peak;
        state.counters["added_MB"] = peak - before;
    }
}
BENCHMARK(EvidenceReportOfHostileLog)
    ->ArgName("rows")
    ->Arg(600)
    ->Arg(4000)
    ->Arg(LinkLogModel::DefaultMaxRows)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

class DroppingPoster final : public relay::UiPoster {
public:
    void post(std::function<void()>) override {}
};

void ObservationCost(benchmark::State& state) {
    DroppingPoster poster;
    relay::RelayServer server(poster);
    server.signKey().set(QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}"));
    server.authKey().set(QString(56, u'K'));
    LinkLogModel log;
    const QString text = QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"B1"})");
    for (auto _ : state) {
        relay::ReportLink(&log, [&] {
            relay::LinkObservation observation =
                server.linkObservation(1, relay::LinkEventKind::Message, relay::LinkDirection::FromPartner);
            observation.text = text;
            observation.lineLength = 120;
            return observation;
        });
    }
}
// Run on its own thread, as connection threads are; the model's queue stays at its bound meanwhile.
BENCHMARK(ObservationCost)->Threads(1)->MinTime(1.0);

} // namespace
} // namespace vantrel

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
