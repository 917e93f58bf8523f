/*
 * Shared helpers for both load-run sides: a steady-clock reading, parsing of a line's name=value
 * figures into a map, and the median, 99th percentile and maximum of samples.
 */
#include "tools/relayload/LoadRun.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace vantrel::load {

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Figures ParseFigures(const std::string& line) {
    Figures figures;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        // Words without '=' are skipped, so "done" drops out; a repeated name keeps its last
        // value.
        if (equals != std::string::npos)
            figures[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return figures;
}

double FigureNumber(const Figures& figures, const std::string& name) {
    const auto found = figures.find(name);
    // -1 marks a missing figure; text strtod cannot read gives 0.
    return found == figures.end() ? -1 : std::strtod(found->second.c_str(), nullptr);
}

Spread SpreadOf(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least the given share of values at or below it.
    const auto rank = [&](double share) {
        // Adding 0.999999 rounds up: share 0.99 of 10 values gives index 10, so values[9].
        const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size()) + 0.999999);
        return values[std::clamp<std::size_t>(index, 1, values.size()) - 1];
    };
    return {rank(0.50), rank(0.99), values.back()};
}

} // namespace vantrel::load
