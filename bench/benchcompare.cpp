#include "benchcompare.h"
#include "os.h"

#include <algorithm>
#include <cstdio>

namespace {

// A benchmark's process starts as our programs start, before any thread: with the local time
// zone pinned, or every date made in local time would pay a look at /etc/localtime here that
// it does not pay there, and with the dates' calendar made.
const bool dateTimesPrepared = (OS::prepareDateTimes(), true);

} // namespace

BenchCompare::BenchCompare(std::string unit) : m_unit(std::move(unit)) {}

int BenchCompare::addSide(std::string name, Round round)
{
    m_sides.push_back({std::move(name), std::move(round), {}});
    return int(m_sides.size()) - 1;
}

bool BenchCompare::run(int rounds)
{
    // Round 0 is the warm-up: caches, connections and the allocator settle on every side first.
    for (int r = 0; r <= rounds; ++r) {
        for (Side &s : m_sides) {
            const double value = s.round();
            if (value < 0) {
                std::fprintf(stderr, "%s: round %d failed\n", s.name.c_str(), r);
                return false;
            }
            if (r > 0)
                s.samples.push_back(value);
        }
    }
    return true;
}

void BenchCompare::addSample(int side, double value)
{
    m_sides.at(size_t(side)).samples.push_back(value);
}

double BenchCompare::median(int side) const
{
    std::vector<double> v = m_sides.at(size_t(side)).samples;
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BenchCompare::printSides() const
{
    size_t width = 0;
    for (const Side &s : m_sides)
        width = std::max(width, s.name.size());
    for (size_t i = 0; i < m_sides.size(); ++i) {
        const Side &s = m_sides[i];
        if (s.samples.empty())
            continue;
        const auto [lo, hi] = std::minmax_element(s.samples.begin(), s.samples.end());
        const double m = median(int(i));
        std::printf("  %-*s median %12.3f %s   min %12.3f  max %12.3f  spread +-%4.1f%%  (%zu rounds)\n", int(width),
                    s.name.c_str(), m, m_unit.c_str(), *lo, *hi, m > 0 ? (*hi - *lo) / 2 / m * 100 : 0.0,
                    s.samples.size());
    }
}

bool BenchCompare::printRatio(int side, int reference, double goal, bool atMost) const
{
    const double r = median(reference) > 0 ? median(side) / median(reference) : 0;
    const bool met = goal <= 0 || (atMost ? r <= goal : r >= goal);
    std::printf("  ratio %s / %s: %.3f", m_sides.at(size_t(side)).name.c_str(),
                m_sides.at(size_t(reference)).name.c_str(), r);
    if (goal > 0)
        std::printf("   goal %s %.2f: %s", atMost ? "<=" : ">=", goal, met ? "met" : "MISSED");
    std::printf("\n");
    return met;
}
