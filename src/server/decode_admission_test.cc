#include "server/decode_admission.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark_suite.h"
#include "core/check_list_test_support.h"
#include "core/json_cursor.h"
#include "core/memory_meter_test_support.h"
#include "server/decode_tools.h"
#include "server/decoder_factory.h"
#include "server/time_budget.h"
#include "server/tools.h"

namespace tarvex::server {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

/// A memory limit of its own for the test, the machine's back after it.
class Admission : public ::testing::Test {
  protected:
    void SetUp() override {
        set_decode_memory_limit_for_test(100 * kMiB);
        ASSERT_TRUE(decoder_cache_clear().ok());
    }
    void TearDown() override {
        wait_for_budget_threads();
        set_decode_memory_limit_for_test(0);
    }
};

std::string busy_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const ServerBusy& e) {
        return e.what();
    }
    return "not busy";
}

TEST_F(Admission, ReservationsNeverExceedTheLimit) {
    MemoryTicket held = reserve_decode_memory(60.0 * kMiB);
    EXPECT_EQ(reserved_decode_memory(), 60 * kMiB);
    EXPECT_EQ(busy_text([] { (void)reserve_decode_memory(41.0 * kMiB); }),
              "Server is busy; the decodes under way hold 60 MB of the 100 MB they may");
    {
        MemoryTicket fits = reserve_decode_memory(40.0 * kMiB);
        MemoryTicket moved = std::move(fits);
        EXPECT_EQ(reserved_decode_memory(), 100 * kMiB);
    }
    held = MemoryTicket();  // given back
    EXPECT_EQ(reserved_decode_memory(), 0u);
    { MemoryTicket all = reserve_decode_memory(1e30); }  // more than the limit takes all of it
    EXPECT_EQ(reserved_decode_memory(), 0u);
}

// An overdue decode holds its reservation until it has stopped, then gives it back.
TEST_F(Admission, AnOverdueDecodeGivesItsMemoryBackWhenItStops) {
    auto ticket = std::make_shared<MemoryTicket>(reserve_decode_memory(80.0 * kMiB));
    Result<int> r = run_within_budget<int>(0, [ticket = std::move(ticket)]() -> Result<int> {
        while (true) cancellation_point();
    });
    EXPECT_FALSE(r.ok());
    wait_for_budget_threads();
    EXPECT_EQ(reserved_decode_memory(), 0u);
}

TEST_F(Admission, EstimateCapsNameTheTool) {
    EXPECT_TRUE(check_decode_memory("t", 100.0 * kMiB).ok());
    EXPECT_EQ(check_decode_memory("batch_decode", 100.5 * kMiB).error(),
              "batch_decode: request too large (its decode needs about 101 MB by estimate, more than the 100 MB that "
              "decodes may hold)");
    const DecoderFamily& blossom = decoder_family(FamilyId::kBlossom);
    EXPECT_TRUE(check_decode_work("t", 50, blossom).ok());
    EXPECT_EQ(check_decode_work("benchmark_decoder", 50.2, blossom).error(),
              "benchmark_decoder: request too large (about 51 s of decoding by estimate, more than 50 s: ten times the "
              "5 s budget of Blossom)");
    // The largest order named is the last whose sweep fits.
    const DecoderFamily& bposd = decoder_family(FamilyId::kBposd);
    const CheckList chain{{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    for (const Count qubits : {Count{100}, Count{100000}}) {
        const CodeSize size = code_size(chain, qubits, 0);
        const Status refused = check_osd_order("t", size, 1000, bposd);
        ASSERT_FALSE(refused.ok());
        const std::string text = refused.error();
        const Count largest = std::stoull(text.substr(text.rfind('>') + 2));
        EXPECT_EQ(text, "t: osd_order too large for this code (1000 > " + std::to_string(largest) + ")");
        EXPECT_TRUE(check_osd_order("t", size, largest, bposd).ok());
        EXPECT_FALSE(check_osd_order("t", size, largest + 1, bposd).ok());
    }
}

TEST_F(Admission, CodeSizesForTheEstimates) {
    // Qubit 1 lies in three checks (3 pairs), qubits 0 and 2 in two (1 pair each); index 9 is
    // beyond the given qubit count.
    const CheckList checks{{0, 1}, {1, 2}, {0, 1, 2, 9}};
    const CodeSize given = code_size(checks, 5, 2);
    EXPECT_EQ(given.n_checks, 3u);
    EXPECT_EQ(given.n_qubits, 5u);
    EXPECT_EQ(given.entries, 8u);
    EXPECT_EQ(given.check_pairs, 5u);
    EXPECT_EQ(given.defects, 2u);
    EXPECT_EQ(code_size(checks, std::nullopt, 0).n_qubits, 10u);
    // Large indices far apart are counted without a table by qubit.
    EXPECT_EQ(code_size(CheckList{{999999, 5}, {999999}}, 1000000, 0).check_pairs, 1u);
    EXPECT_EQ(lit_bytes(std::vector<Byte>{1, 0, 3, 2}), 2u);
    // The degrees: qubit 1 in three checks; check 2's qubits 0, 1, 2 in 2, 3, 2 checks.
    EXPECT_EQ(given.largest_qubit_degree, 3u);
    EXPECT_EQ(given.largest_row, 4u);
    EXPECT_EQ(code_size(CheckList{{999999, 5}, {999999}}, 1000000, 0).largest_row, 1u);
}

// Which syndromes a matching decode may hand to the GF(2) elimination, and which light checks of
// more than one part of the code.
TEST_F(Admission, CodeShapeTellsTheSyndromesThatGoFurther) {
    struct Case {
        const char* what;
        CheckList checks;
        std::optional<Count> n_qubits;
        std::vector<Byte> syndrome;
        bool exact_fallback, defects_apart;
    };
    // A ring of three checks (no boundary), then a chain of two (qubit 6 in one check only).
    const CheckList ring_and_chain{{0, 1}, {1, 2}, {2, 0}, {4, 5}, {5, 6}};
    const std::vector<Case> cases{
        {"nothing lit", ring_and_chain, std::nullopt, {0, 0, 0, 0, 0}, false, false},
        {"the ring lit twice", ring_and_chain, std::nullopt, {1, 1, 0, 0, 0}, false, false},
        {"the ring lit once", ring_and_chain, std::nullopt, {0, 0, 1, 0, 0}, true, false},
        {"the chain lit once", ring_and_chain, std::nullopt, {0, 0, 0, 0, 1}, false, false},
        {"both parts", ring_and_chain, std::nullopt, {1, 1, 0, 1, 0}, false, true},
        {"odd in the ring with bytes above 1", ring_and_chain, std::nullopt, {3, 2, 0, 0, 0}, true, false},
        // Qubits 5 and 6 left out by n_qubits: check 4 keeps no qubit, and no correction lights it.
        {"a check left without a qubit", ring_and_chain, 5, {0, 0, 0, 0, 1}, true, false},
        {"a qubit in three checks", CheckList{{0, 1}, {1, 2}, {1, 3}}, std::nullopt, {1, 1, 0}, true, false},
        {"a qubit twice in one check", CheckList{{0, 0, 1}, {1, 2}}, std::nullopt, {0, 1}, true, false},
    };
    for (const Case& c : cases) {
        CodeShape shape(c.checks, c.n_qubits);
        const CodeSize size = shape.for_syndrome(c.syndrome);
        EXPECT_EQ(size.exact_fallback, c.exact_fallback) << c.what;
        EXPECT_EQ(size.defects_apart, c.defects_apart) << c.what;
        // The parities are left clean for the next syndrome: the ring lit twice is even.
        if (c.checks.size() == 5) {
            EXPECT_FALSE(shape.for_syndrome(std::vector<Byte>{1, 1, 0, 0, 0}).exact_fallback);
        }
    }
    // Sampled syndromes light every part evenly; several parts are then lit together.
    const CodeShape shape(ring_and_chain, std::nullopt);
    EXPECT_FALSE(shape.for_defects(3).exact_fallback);
    EXPECT_TRUE(shape.for_defects(3).defects_apart);
    EXPECT_TRUE(CodeShape(CheckList{{0, 1}, {1, 2}, {1, 3}}, std::nullopt).for_defects(1).exact_fallback);
}

Json args(std::string_view text) { return read_json(text).take(); }

std::string chain_request(int checks, bool every_other_lit, std::string_view extra = "") {
    std::string out = R"({"check_to_qubits":[)";
    for (int i = 0; i < checks; ++i) {
        if (i) out += ',';
        out += '[';
        out += std::to_string(i);
        out += ',';
        out += std::to_string(i + 1);
        out += ']';
    }
    out += R"(],"syndrome":[)";
    for (int i = 0; i < checks; ++i) {
        if (i) out += ',';
        out += every_other_lit && i % 2 == 0 ? '1' : '0';
    }
    out += ']';
    out += extra;
    out += '}';
    return out;
}

// The decode tools reserve their estimate before anything else: beside decodes that hold the
// memory they are refused as busy, leaving the cache as it was; a request that could never fit
// is refused as too large.
TEST_F(Admission, DecodeToolsAreAdmittedByTheirEstimate) {
    const Json small = args(chain_request(10, true));
    ASSERT_TRUE(mcp_call_tool("decode_syndrome", small).ok());
    {
        MemoryTicket held = reserve_decode_memory(100.0 * kMiB - 100);
        for (const char* tool : {"decode_syndrome", "decode_syndrome_blossom", "decode_syndrome_cascade"}) {
            EXPECT_EQ(
                busy_text([&] { (void)mcp_call_tool(tool, small); }).rfind("Server is busy; the decodes under way", 0),
                0u)
                << tool;
        }
        EXPECT_EQ(busy_text([&] {
                      (void)mcp_call_tool("decode_syndrome",
                                          args(chain_request(10, true, R"(,"decoder_type":"streaming")")));
                  }).rfind("Server is busy", 0),
                  0u);
        EXPECT_EQ(busy_text([&] {
                      (void)mcp_call_tool("batch_decode",
                                          args(R"({"check_to_qubits":[[0,1]],"syndromes_flat":[1],"batch_size":1})"));
                  }).rfind("Server is busy", 0),
                  0u);
        // The logical-error-rate benchmark reserves what its fixed scenarios hold.
        EXPECT_EQ(
            busy_text([&] { (void)mcp_call_tool("run_ler_benchmark", Json::object()); }).rfind("Server is busy", 0),
            0u);
        EXPECT_EQ(decoder_cache_clear().value(), 1u);  // only the decoder of the first request
    }
    EXPECT_TRUE(mcp_call_tool("decode_syndrome_blossom", small).ok());
    // 5,000 defects: some 190 MB of matching problem by estimate.
    ToolOutcome large = mcp_call_tool("decode_syndrome_blossom", args(chain_request(10000, true)));
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().rfind("decode_syndrome_blossom: request too large (its decode needs about ", 0), 0u)
        << large.error();
    EXPECT_EQ(reserved_decode_memory(), 0u);
}

/// Bytes the heap holds in use, over every arena and mapped block.
double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

CheckList chain_checks(Index checks) {
    CheckList out;
    for (Index i = 0; i < checks; ++i) out.add(std::vector<Index>{i, i + 1});
    return out;
}

std::vector<Byte> every_nth_lit(std::size_t n, std::size_t step) {
    std::vector<Byte> s(n, 0);
    for (std::size_t i = step / 2; i < n; i += step) s[i] = 1;
    return s;
}

/// n checks [0, i + 1]: qubit 0 in every check, a matching graph of every pair of checks.
CheckList star_checks(Index checks) {
    CheckList out;
    for (Index i = 0; i < checks; ++i) out.add(std::vector<Index>{0, i + 1});
    return out;
}

/// A chain of n checks and one check of all its qubits, which shares a qubit with every other.
CheckList hub_chain_checks(Index checks) {
    CheckList out = chain_checks(checks);
    std::vector<Index> hub(checks + 1);
    for (Index q = 0; q <= checks; ++q) hub[q] = q;
    out.add(hub);
    return out;
}

// What admission reserves covers what a build and a decode hold: on a thread of their own (whose
// work areas start empty, as on a new budget thread), the heap grows by at most the family's
// estimate of the decoder over the build, and by at most its estimate of the decode over the
// decode (the work areas it leaves with its thread and the pool's). On a chain with defects in
// every other check (searches on the pool, the large-problem solver), a long chain with 25 far
// apart (each search keeps the paths to its 12 finds), and a torus read from its hop table; and
// on codes whose degrees the estimates must read: a star (a matching graph of every pair of
// checks), a chain with a check of all its qubits (every decode ends in the elimination), a torus
// lit an odd number of times (no correction exists) and two chains lit in both (the sparse
// decode matches every pair), the network-weighted family left out of the star, whose features
// per pair of checks would take far more than a test should.
TEST_F(Admission, EstimatesCoverWhatBuildsAndDecodesHold) {
    const CheckList torus = CheckList::from_nested(test_support::toric_checks(20));
    const CheckList chain = chain_checks(3000), long_chain = chain_checks(20000);
    const CheckList star = star_checks(400), hub = hub_chain_checks(1500);
    CheckList two_chains = chain_checks(400);
    for (Index q = 0; q < 400; ++q) two_chains.add(std::vector<Index>{401 + q, 402 + q});
    std::vector<Byte> odd = test_support::parity(torus, every_nth_lit(800, 3));
    odd[1] ^= 1;
    struct Case {
        const CheckList* checks;
        std::vector<Byte> syndrome;
        bool dense = false;
    };
    const std::vector<Case> codes{{&chain, every_nth_lit(3000, 2)},
                                  {&long_chain, every_nth_lit(20000, 800)},
                                  {&torus, test_support::parity(torus, every_nth_lit(800, 3))},
                                  {&star, every_nth_lit(400, 7), true},
                                  {&hub, every_nth_lit(1501, 9)},
                                  {&torus, odd},
                                  {&two_chains, every_nth_lit(800, 11)}};
    for (const FamilyId id :
         {FamilyId::kBlossom, FamilyId::kSparseBlossom, FamilyId::kCascade, FamilyId::kHybrid, FamilyId::kAuto}) {
        const DecoderFamily& family = decoder_family(id);
        for (const auto& [checks, syndrome, dense] : codes) {
            if (dense && id == FamilyId::kHybrid) continue;
            const DecodeCost cost = family.cost(code_size(*checks, std::nullopt, syndrome), {});
            double built = 0, decoded = 0;
            std::thread([&, checks = checks, &syndrome = syndrome] {
                const double before = heap_in_use();
                const StageDecoder decoder = family.build(*checks, std::nullopt, {}).take();
                built = heap_in_use() - before;
                const std::vector<Byte> correction = decoder.decode(syndrome);
                decoded = heap_in_use() - before - built;
            }).join();
            EXPECT_LE(built, cost.build_bytes) << family.name << ", " << checks->size() << " checks";
            EXPECT_LE(decoded, cost.decode_bytes) << family.name << ", " << checks->size() << " checks";
        }
    }
}

// A decode whose work areas may grow large ends its budget thread, so that idle threads do not
// keep them: under a limit of 1 GiB, the decode of a 10,000-qubit chain with 5,000 defects does;
// a small decode keeps its thread for the next one.
TEST_F(Admission, LargeDecodesEndTheirBudgetThreads) {
    set_decode_memory_limit_for_test(std::uint64_t{1} << 30);
    const DecoderFamily& blossom = decoder_family(FamilyId::kBlossom);
    const CheckList small = chain_checks(10), large = chain_checks(9999);
    const DecodeCost few = blossom.cost(code_size(small, std::nullopt, 2), {});
    const DecodeCost many = blossom.cost(code_size(large, std::nullopt, 5000), {});
    EXPECT_EQ(after_decode(few.decode_bytes), AfterDecode::kKeepThread);
    EXPECT_EQ(after_decode(many.decode_bytes), AfterDecode::kEndThread);
    EXPECT_EQ(after_decode(16.0 * kMiB), AfterDecode::kKeepThread);
    EXPECT_EQ(after_decode(16.0 * kMiB + 1), AfterDecode::kEndThread);
}

// The tools that loop over sizes a request gives are refused before they start when their work
// would exceed ten times their family's budget by estimate: the benchmark over a million qubits
// a million times, a sweep over an order beyond what the code allows, a batch of such sweeps.
TEST_F(Admission, WorkCapsRefuseRequestsThatWouldRunForHours) {
    set_decode_memory_limit_for_test(0);
    ToolOutcome benchmark = mcp_call_tool(
        "benchmark_decoder", args(R"({"check_to_qubits":[[0,1]],"n_qubits":1000000,"n_samples":1000000})"));
    ASSERT_FALSE(benchmark.ok());
    EXPECT_EQ(benchmark.error().rfind("benchmark_decoder: request too large (about ", 0), 0u) << benchmark.error();
    EXPECT_TRUE(mcp_call_tool("benchmark_decoder", args(R"({"check_to_qubits":[[0,1]],"n_samples":1000})")).ok());

    for (const char* tool : {"decode_hyperedge", "batch_decode"}) {
        std::string request =
            R"({"check_to_qubits":[[0,1],[1,2]],"n_qubits":200,"osd_order":1000,"decoder_type":"bposd",)";
        request += tool == std::string_view("batch_decode") ? R"("syndromes_flat":[1,0],"batch_size":1})"
                                                            : R"("syndrome":[1,0]})";
        ToolOutcome r = mcp_call_tool(tool, args(request));
        ASSERT_FALSE(r.ok()) << tool;
        EXPECT_EQ(r.error().rfind(std::string(tool) + ": osd_order too large for this code (1000 > ", 0), 0u)
            << r.error();
    }

    // Four rows at the largest order that one decode may sweep: beyond what the batch may take.
    const DecoderFamily& bposd = decoder_family(FamilyId::kBposd);
    const CheckList checks{{0, 1}, {1, 2}};
    const CodeSize size = code_size(checks, 200, 0);
    const std::string refused = check_osd_order("t", size, 100000, bposd).error();
    FamilyParameters parameters;
    parameters.osd_order = std::stoull(refused.substr(refused.rfind('>') + 2));
    ASSERT_TRUE(batch_decode_bytes("batch_decode", bposd, checks, 200, parameters, std::vector<Byte>{1, 0}, 1).ok());
    const Result<double> four = batch_decode_bytes("batch_decode", bposd, checks, 200, parameters,
                                                   std::vector<Byte>{1, 0, 1, 0, 1, 0, 1, 0}, 4);
    ASSERT_FALSE(four.ok());
    EXPECT_EQ(four.error().rfind("batch_decode: request too large (about ", 0), 0u) << four.error();
}

// A batch's row is estimated as the same syndrome decoded alone, whatever of the code's structure
// its estimate reads: in two parts of a code the sparse decode matches every pair of defects, on
// a torus lit oddly the matching decodes end in the elimination.
TEST_F(Admission, BatchRowsAreEstimatedAsTheirSyndromesAlone) {
    CheckList two_chains = chain_checks(1000);
    for (Index q = 0; q < 1000; ++q) two_chains.add(std::vector<Index>{1001 + q, 1002 + q});
    const CheckList torus = CheckList::from_nested(test_support::toric_checks(20));
    std::vector<Byte> odd(400, 0);
    odd[7] = 1;
    const std::vector<std::pair<const CheckList*, std::vector<Byte>>> cases{{&two_chains, every_nth_lit(2000, 10)},
                                                                            {&torus, odd}};
    for (const FamilyId id : {FamilyId::kBlossom, FamilyId::kSparseBlossom}) {
        const DecoderFamily& family = decoder_family(id);
        for (const auto& [checks, syndrome] : cases) {
            const DecodeCost alone = single_decode_cost("t", family, *checks, std::nullopt, {}, syndrome).value();
            const double row = batch_decode_bytes("t", family, *checks, std::nullopt, {}, syndrome, 1).value();
            EXPECT_GE(row, alone.build_bytes + alone.decode_bytes) << family.name << ", " << checks->size();
        }
    }
}

// Batches and benchmarks run on a budget thread of their own and stop at their work cap: past
// it the tool answers that it stopped, and the run gives its reservation back once it has
// stopped (its pieces on the pool stop at their check points).
TEST_F(Admission, BatchesAndBenchmarksStopAtTheirWorkCap) {
    set_decode_memory_limit_for_test(0);
    set_work_cap_for_test(0);
    std::string rows;
    for (int r = 0; r < 64; ++r) {
        for (int i = 0; i < 3000; ++i) rows += i % 2 == 0 ? "1," : "0,";
    }
    rows.pop_back();
    std::string chain = chain_request(3000, false);
    chain = chain.substr(0, chain.find(R"(,"syndrome")"));
    const Json batch = args(chain + R"(,"batch_size":64,"syndromes_flat":[)" + rows + "]}");
    for (const char* tool : {"batch_decode", "batch_decode_blossom"}) {
        ToolOutcome r = mcp_call_tool(tool, batch);
        ASSERT_FALSE(r.ok()) << tool;
        EXPECT_EQ(r.error(),
                  std::string(tool) + ": stopped after 0 s of decoding: ten times the 5 s budget of Blossom");
    }
    ToolOutcome benchmark = mcp_call_tool("benchmark_decoder", args(chain + R"(,"n_samples":1000})"));
    ASSERT_FALSE(benchmark.ok());
    EXPECT_EQ(benchmark.error(),
              "benchmark_decoder: stopped after 0 s of decoding: ten times the 5 s budget of Blossom");
    set_work_cap_for_test(std::nullopt);
    wait_for_budget_threads();
    EXPECT_EQ(reserved_decode_memory(), 0u);
    EXPECT_TRUE(mcp_call_tool("batch_decode_blossom", batch).ok());
}

/// The arguments of a batch over `checks`, as the reader gives them (whole numbers unsigned).
Json batch_arguments(const CheckList& checks, std::span<const Byte> flat, Count rows, std::string_view family) {
    Json code = Json::array();
    for (std::size_t c = 0; c < checks.size(); ++c) {
        Json check = Json::array();
        for (const Index q : checks[c]) check.push_back(std::uint64_t{q});
        code.push_back(std::move(check));
    }
    Json syndromes = Json::array();
    syndromes.get_ref<Json::array_t&>().reserve(flat.size());
    for (const Byte b : flat) syndromes.push_back(std::uint64_t{b});
    return Json{{"check_to_qubits", std::move(code)},
                {"syndromes_flat", std::move(syndromes)},
                {"batch_size", rows},
                {"decoder_type", family}};
}

/// `rows` syndromes of `checks`: one lit check in even rows, every other check in odd ones.
std::vector<Byte> mixed_rows(const CheckList& checks, Count rows) {
    const Count m = checks.size();
    std::vector<Byte> flat(static_cast<std::size_t>(rows * m), 0);
    for (Count r = 0; r < rows; ++r) {
        for (Count c = 0; c < m; ++c) flat[r * m + c] = r % 2 == 0 ? c == (r * 7) % m : (c + r) % 2 == 0;
    }
    return flat;
}

/// The peak and the cap of the meter of the last run a test kept.
struct HeldRun {
    std::uint64_t peak = 0;
    std::uint64_t cap = 0;
};
HeldRun last_held_run() {
    const std::vector<std::shared_ptr<RunControl>> runs = take_held_runs_for_test();
    if (runs.empty()) return {};
    return {runs.back()->meter().peak(), runs.back()->meter().cap()};
}

/// Keeps the controls of the runs held to a reservation, under a limit of 1 GiB.
class HeldRuns : public Admission {
  protected:
    void SetUp() override {
        Admission::SetUp();
        set_decode_memory_limit_for_test(std::uint64_t{1} << 30);
        keep_held_runs_for_test(true);
        (void)take_held_runs_for_test();
    }
    void TearDown() override {
        keep_held_runs_for_test(false);
        (void)take_held_runs_for_test();
        Admission::TearDown();
    }
};

// The answer of a batch is a large part of what it holds: a million rows of a chain of four
// checks, one defect each, take 5 MB of corrections and 80 MB of answer. Every family that
// batch_decode takes decodes them, within its reservation.
TEST_F(HeldRuns, AMillionRowsOfAShortChainDecodeInEveryFamily) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    const CheckList chain = chain_checks(4);
    constexpr Count kRows = 1000000;
    std::vector<Byte> flat(kRows * 4, 0);
    for (Count r = 0; r < kRows; ++r) flat[r * 4 + r % 4] = 1;
    Json arguments = batch_arguments(chain, flat, kRows, "");
    for (const std::string_view family : batch_family_names()) {
        arguments["decoder_type"] = family;
        ToolOutcome r = mcp_call_tool("batch_decode", arguments);
        ASSERT_TRUE(r.ok()) << family << ": " << r.error();
        EXPECT_EQ(r.value()["corrections_flat"].size(), kRows * 5) << family;
        EXPECT_EQ(r.value()["faithful"], true) << family;
        EXPECT_EQ(r.value()["n_defects_total"], kRows) << family;
        const HeldRun run = last_held_run();
        EXPECT_LE(run.peak, run.cap) << family;
    }
}

// What a batch or a benchmark holds at its peak (its meter's, the most its allocations held:
// the decoder, the decodes on the pool, the corrections, the answer) stays within what it
// reserved, for every family that each tool takes, from one row to many, on short and long
// chains and a torus; and the part of a batch's reservation that its answer takes is not far above
// what the batch holds.
TEST_F(HeldRuns, BatchesAndBenchmarksHoldNoMoreThanTheyReserve) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    const CheckList short_chain = chain_checks(4), long_chain = chain_checks(1000);
    const CheckList torus = CheckList::from_nested(test_support::toric_checks(10));
    struct Case {
        const char* name;
        const CheckList* checks;
        std::vector<Count> rows, samples;
    };
    const std::vector<Case> cases{{"a chain of 4 checks", &short_chain, {1, 1000, 300000}, {1, 1000, 100000}},
                                  {"a chain of 1000 checks", &long_chain, {1, 100}, {1, 100}},
                                  {"a torus of 100 checks", &torus, {1, 1000}, {1, 100}}};
    for (const Case& c : cases) {
        const Count n_qubits = implied_n_qubits(*c.checks);
        for (const Count rows : c.rows) {
            const std::vector<Byte> flat = mixed_rows(*c.checks, rows);
            Json arguments = batch_arguments(*c.checks, flat, rows, "");
            // Each decoder that batch_decode builds, once.
            std::vector<const DecoderFamily*> decoding;
            for (const std::string_view family : batch_family_names()) {
                const DecoderFamily& d = decoding_family(*find_decoder_family(family, kToolServerNames));
                if (std::find(decoding.begin(), decoding.end(), &d) != decoding.end()) continue;
                decoding.push_back(&d);
                arguments["decoder_type"] = family;
                ToolOutcome r = mcp_call_tool("batch_decode", arguments);
                ASSERT_TRUE(r.ok()) << family << ", " << c.name << ", " << rows << " rows: " << r.error();
                const HeldRun run = last_held_run();
                EXPECT_LE(run.peak, run.cap) << family << ", " << c.name << ", " << rows << " rows";
                EXPECT_LE(batch_answer_bytes(rows, n_qubits), 1.25 * static_cast<double>(run.peak) + kMiB)
                    << family << ", " << c.name << ", " << rows << " rows";
            }
        }
        Json arguments = batch_arguments(*c.checks, {}, 0, "");
        arguments.erase("syndromes_flat");
        arguments.erase("batch_size");
        arguments["phys_error"] = 0.01;
        for (const Count samples : c.samples) {
            arguments["n_samples"] = samples;
            // Each decoder the benchmark measures, once.
            std::vector<std::string_view> measured;
            for (const DecoderFamily& family : decoder_families()) {
                const DecoderFamily& m = benchmark_family(family.name);
                if (std::find(measured.begin(), measured.end(), m.suite_name) != measured.end()) continue;
                measured.push_back(m.suite_name);
                arguments["decoder_type"] = m.name;
                ToolOutcome r = mcp_call_tool("benchmark_decoder", arguments);
                // The slow families' largest benchmarks are refused by their work cap.
                if (!r.ok() && r.error().rfind("benchmark_decoder: request too large (about ", 0) == 0) continue;
                ASSERT_TRUE(r.ok()) << m.name << ", " << c.name << ", " << samples << " samples: " << r.error();
                const HeldRun run = last_held_run();
                EXPECT_LE(run.peak, run.cap) << m.name << ", " << c.name << ", " << samples << " samples";
            }
        }
    }
}

// The network pass of the hybrid decoder holds some 2.8 KB a check beyond its estimate on a code
// whose checks share no qubit. Without a check point inside the pass, a decode admitted with 99 MB
// took 280 MB before it was stopped; now it stops once a buffer of the pass takes it past its
// reservation, before the buffer is written.
TEST_F(HeldRuns, AHybridDecodePastItsReservationStopsInItsNetworkPass) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    std::string checks, syndrome;
    for (int i = 0; i < 100000; ++i) {
        checks += '[';
        checks += std::to_string(i);
        checks += "],";
        syndrome += i % 10000 == 0 ? "1," : "0,";
    }
    checks.pop_back();
    syndrome.pop_back();
    const ToolOutcome r = mcp_call_tool(
        "decode_syndrome",
        args(R"({"check_to_qubits":[)" + checks + R"(],"syndrome":[)" + syndrome + R"(],"decoder_type":"hybrid"})"));
    ASSERT_FALSE(r.ok());
    const HeldRun run = last_held_run();
    EXPECT_EQ(r.error().rfind("decode_syndrome: stopped at ", 0), 0u) << r.error();
    EXPECT_GT(run.peak, run.cap);
    EXPECT_LE(run.peak, run.cap + run.cap / 4) << r.error();
}

}  // namespace
}  // namespace tarvex::server
