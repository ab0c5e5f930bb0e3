// The command line every family benchmark shares, and how a benchmark gives up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvex::bench {

/// Flags common to all benchmark programs. A program passes its own defaults to parse_options.
struct Options {
    /// Seconds per timed single-shot path (split into blocks, see time_single).
    double min_time = 0.25;
    std::vector<std::string> families{"rep", "ring", "toric"};
    std::vector<unsigned> sizes{11, 25, 41};
    /// Independent flip probabilities.
    std::vector<double> rates{0.01, 0.05, 0.10};
    /// Base seed; each case derives its own from it (case_seed).
    std::uint64_t seed = 20260611;
    /// Also print a Markdown table after the plain one.
    bool markdown = false;
};

/// One (family, size, rate) point of the sweep.
struct Case {
    std::string family;
    unsigned d = 0;
    double p = 0;
};

/// The cases of a run in the order they are measured: families, then sizes, then rates.
std::vector<Case> cases(const Options& opt);

/// A program's own flag: called with the argument and a reader of its value (which exits when the
/// value is missing); returns false when the flag is not one of the program's.
using ExtraFlag = std::function<bool(const std::string& arg, const std::function<std::string()>& value)>;

/// Parses --min-time SEC, --families a,b, --sizes 11,25, --rates 0.01,0.1, --seed N and
/// --markdown over `defaults`, then hands any other argument to `extra`; exits with a usage
/// message (naming `extra_usage` too) on an unknown one. Sets the name die() prints.
Options parse_options(const char* program, int argc, char** argv, Options defaults = {},
                      const ExtraFlag& extra = nullptr, const std::string& extra_usage = "");

/// The non-empty items of a comma-separated list; exits with a message when there are none.
std::vector<std::string> comma_list(const std::string& text);

/// The program name given to parse_options ("bench" before it runs).
const std::string& program_name();

/// Prints "<program>: message" to stderr and exits with status 2.
[[noreturn]] void die(const std::string& message);

}  // namespace tarvex::bench
