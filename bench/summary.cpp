// Prints the comparison of figures measured by a shell loop (bench/httpserver.sh) the way every
// other benchmark prints its own. Standard input: one line per round, "SIDE VALUE", SIDE 0 or 1.
// usage: bench_summary UNIT NAME0 NAME1 GOAL at-most|at-least
#include "benchcompare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_summary UNIT NAME0 NAME1 GOAL at-most|at-least\n");
        return 2;
    }
    BenchCompare compare(argv[1]);
    compare.addSide(argv[2]);
    compare.addSide(argv[3]);
    int side = 0;
    double value = 0;
    while (std::scanf("%d %lf", &side, &value) == 2) {
        if (side == 0 || side == 1)
            compare.addSample(side, value);
    }
    compare.printSides();
    return compare.printRatio(0, 1, std::atof(argv[4]), std::strcmp(argv[5], "at-most") == 0) ? 0 : 1;
}
