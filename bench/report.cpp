/*
 * Turns the measured rows into a text table and into a bar chart drawn by gnuplot. For the table,
 * a row with figures is matched with the peer row of its size, and a cell shows the figure with
 * its ratio to that peer's. The chart takes the plain figures instead: a data file and a script go
 * to the output folder, both are closed, and only then is gnuplot started there. Neither output
 * sorts the rows, so the caller's order is the order shown.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>

#include "child_process.h"

namespace bench {
namespace {

std::string Size(const Figures &f) { return std::to_string(f.width) + "x" + std::to_string(f.height); }

// The format must hold exactly one conversion for a double, such as %.2f. A result longer than 63
// characters is cut to fit the buffer.
std::string Format(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "value (ratio)" in a column of `width`, or n/a.
std::string Cell(std::optional<double> value, std::optional<double> peer, const char *format, int width) {
    // With "%.2f", a value of 12 and a peer of 8 give "12.00 (1.50)". A missing peer, or a peer of
    // 0, drops the brackets, which also avoids a division by zero.
    std::string text = value ? Format(format, *value) : "n/a";
    if (value && peer && *peer > 0) text += " (" + Format("%.2f", *value / *peer) + ")";
    char cell[96];
    // The width is a minimum: shorter text is padded on the left, longer text pushes the columns
    // after it to the right.
    std::snprintf(cell, sizeof cell, "%*s", width, text.c_str());
    return cell;
}

// Takes the first peer row of the same width and height that has no failure. Null means that no
// ratio can be shown for this size. The only good peer row of a size finds itself, so its ratios
// read 1.00.
const Figures *PeerOf(const std::vector<Figures> &rows, const Figures &f) {
    for (const Figures &r : rows)
        if (r.peer && r.failure.empty() && r.width == f.width && r.height == f.height) return &r;
    return nullptr;
}

// Lists the calls by falling count. The multimap keeps names with equal counts, where a plain map
// would drop all but one: read 2, poll 1 and write 2 give " read 2.00 write 2.00 poll 1.00".
// Nothing is cut off after the first few.
std::string TopSyscalls(const Figures &f) {
    std::multimap<double, std::string, std::greater<>> sorted;
    for (const auto &[name, perFrame] : f.syscallsByName) sorted.emplace(perFrame, name);
    std::string text;
    for (const auto &[perFrame, name] : sorted) text += " " + name + " " + Format("%.2f", perFrame);
    return text.empty() ? " none" : text;
}

// Whether callgrind counted any row's instructions; without, the table and
// the chart leave those figures out.
bool CountedInstructions(const std::vector<Figures> &rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Figures &f) { return f.backendInstructions.has_value(); });
}

}  // namespace

std::string Table(const std::vector<Figures> &rows) {
    std::string out =
        "per frame, through the emulated X server's proxy; in brackets the ratio to the peer of the same size\n";
    const bool instructions = CountedInstructions(rows);
    char line[640];
    // The column widths here must match those given to the cells of each row below, or headings
    // and figures drift apart.
    std::snprintf(line, sizeof line, "%-8s %-11s %16s %14s %20s %16s %18s", "size", "path", "X requests",
                  "round trips", "bytes to X", "syscalls", "frames/s");
    out += line;
    if (instructions) {
        std::snprintf(line, sizeof line, " %16s %16s %16s", "backend instr.", "platform instr.", "library instr.");
        out += line;
    }
    out += "\n";
    for (const Figures &f : rows) {
        // A failed row without a frame rate has no figures to show. One that failed but has a
        // frame rate is printed like the others, with its failure on a line of its own below.
        if (!f.failure.empty() && f.fps == 0) {
            std::snprintf(line, sizeof line, "%-8s %-11s FAILED: %s\n", Size(f).c_str(), f.name.c_str(),
                          f.failure.c_str());
            out += line;
            continue;
        }
        const Figures *p = PeerOf(rows, f);
        // Reads one member of the peer through a pointer to member, so the same lambda serves
        // several figures. Without a peer it yields nullopt and the cell shows the bare value.
        auto peer = [&](auto member) { return p ? std::optional<double>(p->*member) : std::nullopt; };
        std::snprintf(line, sizeof line, "%-8s %-11s %s %s %s %s %s", Size(f).c_str(), f.name.c_str(),
                      Cell(f.requests, peer(&Figures::requests), "%.2f", 16).c_str(),
                      Cell(f.roundTrips, peer(&Figures::roundTrips), "%.2f", 14).c_str(),
                      Cell(f.bytes, peer(&Figures::bytes), "%.0f", 20).c_str(),
                      Cell(f.syscalls, p ? p->syscalls : std::nullopt, "%.2f", 16).c_str(),
                      Cell(f.fps, peer(&Figures::fps), "%.0f", 18).c_str());
        out += line;
        if (instructions) {
            // No peer value is passed for the instruction counts, so these cells never carry a
            // ratio.
            std::snprintf(line, sizeof line, " %s %s %s", Cell(f.backendInstructions, std::nullopt, "%.0f", 16).c_str(),
                          Cell(f.platformInstructions, std::nullopt, "%.0f", 16).c_str(),
                          Cell(f.libraryInstructions, std::nullopt, "%.0f", 16).c_str());
            out += line;
        }
        out += "\n";
        if (!f.failure.empty()) out += "         " + f.name + ": " + f.failure + "\n";
    }
    if (instructions) {
        out += "\nCPU copy against memcpy of the same rows at the same strides (instructions, about 1.0 expected):";
        std::string ratios;
        // Rows without a copy ratio are skipped. The first entry starts with a space and later
        // ones with a comma, and if none is found the line ends in "n/a".
        for (const Figures &f : rows)
            if (f.copyRatio)
                ratios += (ratios.empty() ? " " : ", ") + f.name + " " + Size(f) + " " + Format("%.3f", *f.copyRatio);
        out += (ratios.empty() ? std::string(" n/a") : ratios) + "\n";
    }
    out += "\nsystem calls of the presenting thread per frame (strace):\n";
    for (const Figures &f : rows)
        if (f.syscalls) out += "  " + Size(f) + " " + f.name + ":" + TopSyscalls(f) + "\n";
    return out;
}

bool WriteChart(const std::vector<Figures> &rows, const std::string &outDir) {
    // Looked up before anything is written, so without gnuplot no data file or script is left
    // behind.
    const auto gnuplot = FindOnPath("gnuplot");
    if (!gnuplot) {
        std::fprintf(stderr, "orb_compare: gnuplot is not installed: no chart\n");
        return false;
    }
    // The folder must exist already, as the streams do not create it. If it is missing, the
    // shell's cd below fails and the function returns false.
    const std::filesystem::path dir(outDir);
    {
        std::ofstream data(dir / "compare.dat");
        // Gnuplot skips this line as a comment, but the column order matters: the panels below
        // name columns 2 to 7 by number, and the boxes take their colour from column 8.
        data << "# label requests roundtrips kilobytes syscalls fps backend_kinstr colour\n";
        // A missing figure is written as NaN, which the script declares as the mark for missing
        // data, so every line keeps its eight columns.
        auto value = [](std::optional<double> v) { return v ? Format("%g", *v) : std::string("NaN"); };
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Figures &f = rows[i];
            // This comes before the test for a frame rate, so the gap stays even when the first
            // row of the next size is left out.
            if (i > 0 && rows[i - 1].peer) data << "\"\" NaN NaN NaN NaN NaN NaN 0\n";  // a gap between sizes
            if (f.fps == 0) continue;
            data << '"' << f.name << "\\n" << Size(f) << "\" " << value(f.requests) << ' ' << value(f.roundTrips)
                 << ' ' << value(f.bytes / 1000) << ' ' << value(f.syscalls) << ' ' << value(f.fps) << ' '
                 << value(f.backendInstructions ? std::optional(*f.backendInstructions / 1000) : std::nullopt)
                 << ' ' << (f.peer ? "0xd0603a" : "0x3a6fb0") << '\n';
        }
    }
    {
        std::ofstream script(dir / "compare.gp");
        script << "set terminal pngcairo size 1600,960 font 'sans,10'\n"
                  "set output 'compare.png'\n"
                  "set datafile missing 'NaN'\n"
                  "set style fill solid 0.85 border -1\n"
                  "set boxwidth 0.7\n"
                  "set grid ytics\n"
                  "set yrange [0:*]\n"
                  "set offsets 0.5, 0.5, graph 0.12, 0\n"
                  "set xtics font 'sans,7' nomirror\n"
                  "unset key\n"
                  "set multiplot layout 2,3 title \"per frame: the backend's paths (blue) and Mesa's EGL "
                  "(orange), on the same emulated X server\"\n";
        // Each panel gives the data column, the title and the number format of the labels. The
        // instructions panel must stay last, because it is dropped by shortening the span by one.
        const char *panels[][3] = {{"2", "X requests per frame", "%.2f"},
                                   {"3", "round trips per frame", "%.2f"},
                                   {"4", "kB sent to the X server per frame", "%.1f"},
                                   {"5", "system calls of the presenting thread per frame", "%.1f"},
                                   {"6", "frames per second", "%.0f"},
                                   {"7", "backend's own instructions per frame (thousands)", "%.1f"}};
        // A panel with no figure at all would have no x range: gnuplot fails.
        const std::size_t shown = CountedInstructions(rows) ? std::size(panels) : std::size(panels) - 1;
        // The first panel becomes a plot "using 0:2:(0.7):8:xtic(1)": x is the row number, the
        // height is column 2 and the name below the bar is column 1. The second plot of the same
        // file prints the value above each bar.
        for (const auto &p : std::span(panels, shown))
            script << "set title \"" << p[1] << "\"\nplot 'compare.dat' using 0:" << p[0]
                   << ":(0.7):8:xtic(1) with boxes lc rgb variable, '' using 0:" << p[0] << ":(sprintf('" << p[2]
                   << "', $" << p[0] << ")) with labels offset 0,0.6 font 'sans,8'\n";
        script << "unset multiplot\n";
    }
    // gnuplot runs in the output folder: the script names its files there.
    ChildProcess::Options o;
    // The arguments after the command string become $0 and $1, so spaces or quotes in the paths
    // need no escaping. With exec, the status waited for is gnuplot's own.
    o.argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" compare.gp", dir.string(), *gnuplot};
    const int status = ChildProcess(o).Wait();
    if (status != 0) std::fprintf(stderr, "orb_compare: gnuplot failed (status %d)\n", status);
    return status == 0;
}

}  // namespace bench
