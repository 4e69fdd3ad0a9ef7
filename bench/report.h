// The comparison's table, as text and as a bar chart per figure.
#pragma once

#include <string>
#include <vector>

#include "figures.h"

namespace bench {

// Rows grouped by size, the peer last in each group; every figure with
// its ratio to the peer's of the same size.
std::string Table(const std::vector<Figures> &rows);

// out/bench/compare.png (through gnuplot, with its data and script beside
// it); false with a message on stderr when gnuplot is missing or fails.
bool WriteChart(const std::vector<Figures> &rows, const std::string &outDir);

}  // namespace bench
