/*
 * Formats the benchmark's figures and prints its tables. rate shortens a shots/s figure, ShotGoal
 * turns a linear cost model into a goal rate, and versus and markdown_versus set a measurement
 * beside its goal. PlainTable prints padded lines as each row arrives, while MarkdownTable stores
 * its rows and prints them all in print(). print_run_header writes the run's settings, both goals
 * and the load average before any table.
 */
#include "harness/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "harness/options.h"
#include "harness/timing.h"

namespace tarvex::bench {
namespace {

// Text is never cut: anything at least as wide as the column, or any text when width is 0, comes
// back unchanged.
std::string pad(const std::string& text, std::size_t width, Align align) {
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return align == Align::kLeft ? text + fill : fill + text;
}

}  // namespace

std::string printf_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf call uses up args, so the second call writes from a copy made before it.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size of size() + 1 lets vsnprintf put its terminating null into the string's own
    // trailing null slot. A negative length (an encoding error) gives an empty string.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

std::string rate(double v) {
    char buf[32];
    // 38650000 gives "38.65M", 540700 gives "540.7k" and 812.4 gives "812".
    if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
    } else if (v >= 1e3) {
        std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    }
    return buf;
}

double ShotGoal::shots_per_s(double n_checks, double mean_defects) const {
    // With 60 + 0.5 per check + 150 per defect, 100 checks and 2 defects cost 60 + 50 + 300 = 410
    // ns, a goal of about 2.44M shots/s.
    const double ns = base_ns + per_check_ns * n_checks + per_defect_ns * mean_defects;
    return 1e9 / ns;
}

std::string ShotGoal::describe() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%g ns + %g ns x checks + %g ns x defects", base_ns, per_check_ns, per_defect_ns);
    return buf;
}

double batch_goal(double single_goal, std::size_t threads, double efficiency) {
    // A goal of 1M shots/s on 8 threads at 0.85 gives 6.8M.
    return single_goal * static_cast<double>(threads) * efficiency;
}

const char* mark(double measured, double goal) { return meets(measured, goal) ? "ok" : "SLOW"; }

std::string versus(double measured, double goal) {
    char buf[64];
    // The widths 7 + 2 + 7 + 2 + 4 make 22 characters. A rate string longer than 7 widens the
    // cell.
    std::snprintf(buf, sizeof buf, "%7s (%7s) %-4s", rate(measured).c_str(), rate(goal).c_str(), mark(measured, goal));
    return buf;
}

std::string markdown_versus(double measured, double goal) {
    return rate(measured) + " / " + rate(goal) + (meets(measured, goal) ? "" : " **SLOW**");
}

std::string PlainTable::line(const std::vector<std::string>& cells, bool header) const {
    std::string out;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        if (i > 0) out += c.group ? " | " : " ";
        // Rows with fewer cells than columns get blank padded cells for the rest.
        const std::string text = i < cells.size() ? cells[i] : std::string();
        out += pad(text, c.width, header ? c.title_align : c.cell_align);
    }
    return out + "\n";
}

void PlainTable::print_header() const {
    std::vector<std::string> titles, subtitles;
    bool any_subtitle = false;
    for (const Column& c : columns_) {
        titles.push_back(c.title);
        subtitles.push_back(c.subtitle);
        any_subtitle = any_subtitle || !c.subtitle.empty();
    }
    std::fputs(line(titles, true).c_str(), stdout);
    // The subtitle line is printed only when at least one column has a subtitle.
    if (any_subtitle) std::fputs(line(subtitles, true).c_str(), stdout);
}

void PlainTable::print_row(const std::vector<std::string>& cells) const {
    std::fputs(line(cells, false).c_str(), stdout);
    std::fflush(stdout);
}

void MarkdownTable::print() const {
    std::string head = "|", rule = "|";
    for (const Column& c : columns_) {
        head += " " + c.title + " |";
        // Right-aligned columns get "---:".
        rule += c.align == Align::kLeft ? "---|" : "---:|";
    }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
    for (const std::vector<std::string>& row : rows_) {
        std::string text = "|";
        // Each row prints as many cells as it holds and is not checked against the column count.
        for (const std::string& cell : row) text += " " + cell + " |";
        std::printf("%s\n", text.c_str());
    }
}

const char* threads_setting() {
    const char* value = std::getenv("TARVEX_NUM_THREADS");
    return value ? value : "unset";
}

void print_load_average() {
    double load[3] = {0, 0, 0};
    // The line is printed only when getloadavg returns all three samples. Otherwise nothing is
    // printed.
    if (getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
}

void print_run_header(const char* what, double min_time, std::uint64_t seed, std::size_t threads, const ShotGoal& goal,
                      double parallel_efficiency) {
    std::printf(
        "%s: %s; pool threads %zu (TARVEX_NUM_THREADS=%s), %.2f s per single-shot path (best of 5 blocks), "
        "%llu-shot single-shot pool, seed %llu\n",
        program_name().c_str(), what, threads, threads_setting(), min_time, static_cast<unsigned long long>(kPoolRows),
        static_cast<unsigned long long>(seed));
    std::printf("goal per shot: %s on one core; batch goal = single goal x %zu threads x %.0f %%\n\n",
                goal.describe().c_str(), threads, parallel_efficiency * 100);
    print_load_average();
}

}  // namespace tarvex::bench
