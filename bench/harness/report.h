// Goal figures and the tables a benchmark prints: every measured rate stands beside its goal,
// with a marker when it falls short, so that a slowdown is visible at a glance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::bench {

/// printf into a string, for table cells.
std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// A shots/s figure in three significant places: "38.65M", "540.7k", "812".
std::string rate(double shots_per_s);

/// The cost model behind a single-shot goal: one decode on one core costs a fixed part, a part
/// per check (syndrome scan, correction fill) and a part per defect.
struct ShotGoal {
    double base_ns = 0;
    double per_check_ns = 0;
    double per_defect_ns = 0;

    /// The goal in shots/s for a code of n_checks checks at mean_defects defects per shot.
    double shots_per_s(double n_checks, double mean_defects) const;
    /// "60 ns + 0.5 ns x checks + 150 ns x defects".
    std::string describe() const;
};

/// The parallel efficiency every benchmark asks of its batches.
inline constexpr double kGoalParallelEfficiency = 0.85;

/// A batch goal: the single-shot goal on every pool thread at the given parallel efficiency.
double batch_goal(double single_goal, std::size_t threads, double efficiency);

inline bool meets(double measured, double goal) { return measured >= goal; }
/// "ok" or "SLOW".
const char* mark(double measured, double goal);
/// Plain table cell of 22 characters: "measured (   goal) ok  " or "... SLOW".
std::string versus(double measured, double goal);
/// Markdown table cell: "measured / goal", with " **SLOW**" when short of the goal.
std::string markdown_versus(double measured, double goal);

/// How many measurements were held against a goal and how many fell short.
struct GoalTally {
    int below = 0;
    int total = 0;
    void add(double measured, double goal) {
        ++total;
        below += !meets(measured, goal);
    }
};

enum class Align { kLeft, kRight };

/// A column of a plain text table.
struct Column {
    std::string title;
    /// Second header line; the line is left out when no column has one.
    std::string subtitle;
    /// Padded width; 0 leaves the text as it is (for the last column).
    std::size_t width = 0;
    Align title_align = Align::kLeft;
    Align cell_align = Align::kRight;
    /// Set " | " before the column instead of one space.
    bool group = false;
};

/// A plain text table printed row by row as the cases finish.
class PlainTable {
  public:
    explicit PlainTable(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void print_header() const;
    /// One cell per column; flushes stdout so a long run shows its progress.
    void print_row(const std::vector<std::string>& cells) const;

  private:
    std::string line(const std::vector<std::string>& cells, bool header) const;
    std::vector<Column> columns_;
};

/// A Markdown table, collected and then printed at once.
class MarkdownTable {
  public:
    struct Column {
        std::string title;
        Align align = Align::kRight;
    };
    explicit MarkdownTable(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void print() const;

  private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

/// The value of TARVEX_NUM_THREADS, or "unset".
const char* threads_setting();
/// Prints "load average at start: a b c" and a blank line, when the system reports it.
void print_load_average();

/// The opening lines of a benchmark run: "<program>: <what>; pool threads ..., <min_time> s per
/// single-shot path (best of 5 blocks), <pool>-shot single-shot pool, seed ...", the goal of one
/// shot and of a batch, and the load average.
void print_run_header(const char* what, double min_time, std::uint64_t seed, std::size_t threads, const ShotGoal& goal,
                      double parallel_efficiency);

}  // namespace tarvex::bench
