// The shared benchmark harness (library tarvex_bench_harness): counted allocations, codes and
// sampled syndromes with the H·c = s check, timed loops, goal figures and tables, common flags.
//
// A family benchmark (see uf_bench.cc) is one program over it:
//   1. main: `const Options opt = parse_options("my_bench", argc, argv);`, print a header line
//      with the family's ShotGoal::describe(), then for each `Case c : cases(opt)` build
//      `make_code(c.family, c.d)` (or code_from_checks) and your decoder on it.
//   2. Sample `Sampler(code, c.p, case_seed(opt.seed, c.family, c.d, c.p)).fill(...)` into a
//      kPoolRows-row pool; check every correction with reproduces() before timing anything.
//   3. Time single shots with time_single(kPoolRows, opt.min_time, fn) (Timed.allocations must
//      stay 0 on a hot path), batches with best_batch_rate(); set each figure beside its goal
//      with versus() / markdown_versus() in a PlainTable / MarkdownTable and add it to a GoalTally.
//   4. Exit non-zero when a hot path allocated or a correction was wrong.
// In bench/CMakeLists.txt: add_executable(my_bench my_bench.cc) and
// target_link_libraries(my_bench PRIVATE tarvex_bench_harness); linking it also brings the
// counting operator new/delete into the program.
#pragma once

#include "harness/alloc_counter.h"
#include "harness/codes.h"
#include "harness/options.h"
#include "harness/report.h"
#include "harness/timing.h"
