/*
 * Parses the flags that every benchmark shares into Options, expands them into the ordered case
 * sweep, and provides die(). The program name that die() prints lives in one function-local
 * static. parse_options sets it before reading any argument, so errors during parsing already
 * carry the right name.
 */
#include "harness/options.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tarvex::bench {
namespace {

// A function-local static is initialised on first use, so die() can print a name even when it is
// called before parse_options.
std::string& name_storage() {
    static std::string name = "bench";
    return name;
}

template <class T, class Parse>
std::vector<T> parse_list(const std::string& text, Parse parse) {
    std::vector<T> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        // Empty items are dropped: "11,,25" gives two sizes, while ",," ends in die().
        if (!item.empty()) out.push_back(parse(item));
    }
    if (out.empty()) die("empty list: " + text);
    return out;
}

}  // namespace

const std::string& program_name() { return name_storage(); }

std::vector<std::string> comma_list(const std::string& text) {
    return parse_list<std::string>(text, [](const std::string& item) { return item; });
}

void die(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_name().c_str(), message.c_str());
    std::exit(2);
}

// Families vary slowest and rates fastest. Three of each give 27 cases, all rates of one size
// before the next size.
std::vector<Case> cases(const Options& opt) {
    std::vector<Case> out;
    for (const std::string& family : opt.families) {
        for (const unsigned d : opt.sizes) {
            for (const double p : opt.rates) out.push_back(Case{family, d, p});
        }
    }
    return out;
}

Options parse_options(const char* program, int argc, char** argv, Options defaults, const ExtraFlag& extra,
                      const std::string& extra_usage) {
    name_storage() = program;
    Options opt = std::move(defaults);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Reading a value advances i, so the outer loop skips the consumed argument. A flag in
        // last position exits with "missing value".
        const std::function<std::string()> value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--min-time") {
            opt.min_time = std::stod(value());
        } else if (arg == "--families") {
            opt.families = parse_list<std::string>(value(), [](const std::string& s) { return s; });
        } else if (arg == "--sizes") {
            opt.sizes = parse_list<unsigned>(value(), [](const std::string& s) { return unsigned(std::stoul(s)); });
        } else if (arg == "--rates") {
            opt.rates = parse_list<double>(value(), [](const std::string& s) { return std::stod(s); });
        } else if (arg == "--seed") {
            opt.seed = std::stoull(value());
        } else if (arg == "--markdown") {
            opt.markdown = true;
        } else if (!extra || !extra(arg, value)) {
            die("unknown argument " + arg +
                " (--min-time SEC, --families a,b, --sizes 11,25, --rates 0.01,0.1, --seed N, --markdown" +
                (extra_usage.empty() ? "" : ", " + extra_usage) + ")");
        }
    }
    return opt;
}

}  // namespace tarvex::bench
