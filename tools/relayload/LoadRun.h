#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantrel::load {

// The load run has two processes, so that the listener's thread and handle counts hold only its own:
// the listener side (the program as started) and the client side (the same program started again
// with ClientsOption and the port). They talk over the client side's standard input and output, one
// line each way at a time. The first line down is the authentication key, which never appears on a
// command line. Every later line down is a scenario with its numbers; the client side answers
// "ready" where the listener side has a part to play (and then waits for one more line down), and
// ends each scenario with "done" and its figures as name=value pairs.

using Clock = std::chrono::steady_clock;

inline constexpr char ClientsOption[] = "--clients";

// The scenarios, as the first word of their line down; their numbers follow in the order given.
inline constexpr char IdleScenario[] = "idle";             // pings
inline constexpr char ConcurrentScenario[] = "concurrent"; // clients, pings each
inline constexpr char ResetScenario[] = "resets";          // clients
inline constexpr char CycleScenario[] = "cycles";          // cycles, threads
inline constexpr char SlowReaderScenario[] =
    "slow"; // slow readers, fast clients, broadcasts, bytes a read, ms between reads
inline constexpr char HangingScenario[] = "hanging"; // clients

// The client side's answers, and the listener side's go-ahead after "ready".
inline constexpr char ReadyAnswer[] = "ready";
inline constexpr char DoneAnswer[] = "done";
inline constexpr char FailedAnswer[] = "failed";
inline constexpr char GoAhead[] = "go";

// Steady-clock nanoseconds, comparable between the two processes (one system clock).
std::int64_t SteadyNanoseconds();

// Client-side figures, parsed back from a "done" line.
using Figures = std::map<std::string, std::string>;
Figures ParseFigures(const std::string& line);
double FigureNumber(const Figures& figures, const std::string& name);

struct Spread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};
Spread SpreadOf(std::vector<double> values);

int RunListenerSide();
int RunClientSide(std::uint16_t port);

} // namespace vantrel::load
