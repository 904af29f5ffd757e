#ifndef QUV_BENCHCOMPARE_H
#define QUV_BENCHCOMPARE_H

#include <functional>
#include <string>
#include <vector>

// Sides of one comparison measured in turns: a warm-up round of every side that is thrown away,
// then round after round A, B, (C...), A, B... so that a load swing of this shared machine hits
// every side alike. Only the medians are compared; the spread says how far to trust them.
class BenchCompare
{
public:
    // One round of a side: its figure in the comparison's unit, negative when the round failed.
    using Round = std::function<double()>;

    explicit BenchCompare(std::string unit = "ms");

    // The index of the new side, for median() and printRatio().
    int addSide(std::string name, Round round = Round());
    // Warm-up, then `rounds` rounds in turns; false at the first failed round.
    bool run(int rounds);
    // For figures measured elsewhere (a shell loop): one round's value of one side.
    void addSample(int side, double value);

    double median(int side) const;
    // One line per side: median, lowest and highest round, half their distance against the median.
    void printSides() const;
    // The ratio of the medians side/reference with its goal; returns whether the goal is met.
    // With atMost the ratio must not exceed the goal, otherwise it must reach it; goal <= 0: none.
    bool printRatio(int side, int reference, double goal = 0, bool atMost = true) const;

private:
    struct Side
    {
        std::string name;
        Round round;
        std::vector<double> samples;
    };
    std::string m_unit;
    std::vector<Side> m_sides;
};

#endif
