#include "composite/decoder_family.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "core/cancellation.h"

namespace tarvex {
namespace {

// What the readers rely on: records in id order, every family decoded by a family with a decoder
// of its own, and no spelling that one reader would take for two families.
TEST(DecoderFamily, TableIsWholeAndUnambiguous) {
    std::set<std::pair<std::string_view, int>> taken;
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        const DecoderFamily& family = decoder_families()[i];
        EXPECT_EQ(static_cast<std::size_t>(family.id), i) << family.name;
        const DecoderFamily& decoding = decoding_family(family);
        EXPECT_EQ(decoding.decodes_as, decoding.id) << family.name;
        EXPECT_NE(decoding.build == nullptr, decoding.one_shot == nullptr) << family.name;
        EXPECT_FALSE(decoding.display_name.empty()) << family.name;
        EXPECT_NE(decoding.cost, nullptr) << family.name;
        EXPECT_GE(decoding.cold_budget_secs, decoding.budget_secs) << family.name;
        // What batch_decode and the benchmark decode is built.
        EXPECT_TRUE(decoding.build != nullptr || (family.batch_name.empty() && family.suite_name.empty()))
            << family.name;
        for (const int reader : {kToolServerNames, kBenchmarkNames, kStageNames}) {
            if (family.name_readers & reader) {
                EXPECT_TRUE(taken.emplace(family.name, reader).second) << family.name;
            }
            for (const FamilySpelling& s : family.spellings) {
                if (s.readers & reader) {
                    EXPECT_TRUE(taken.emplace(s.text, reader).second) << s.text;
                }
            }
        }
        EXPECT_TRUE(family.name_readers & kToolServerNames) << family.name;
        EXPECT_EQ(find_decoder_family(family.name, kToolServerNames), &family);
        // What the readers of the other fields take for granted: a name wherever a list shows
        // the family, a decoder wherever one is built for it.
        for (const Listed& entry : {family.info, family.health, family.offered_stage}) {
            EXPECT_TRUE(entry.rank == 0 || !entry.name.empty()) << family.name;
        }
        EXPECT_TRUE(!family.warmed_up || (decoding.build != nullptr && !family.health.name.empty())) << family.name;
        if (family.offered_stage.rank > 0) {
            EXPECT_EQ(find_decoder_family(family.offered_stage.name, kStageNames), &family);
        }
        EXPECT_TRUE(family.cost_cases.empty() || (decoding.id == family.id && family.build != nullptr)) << family.name;
        const AutoChoice& choice = family.auto_choice;
        if (choice.rank > 0) {
            EXPECT_TRUE(!choice.name.empty() && choice.when != nullptr && decoding.build != nullptr) << family.name;
            if (choice.instead) {
                EXPECT_GT(decoder_family(*choice.instead).auto_choice.rank, 0) << family.name;
            }
        }
        if (family.recommendation.rank > 0) {
            EXPECT_TRUE(family.recommendation.when != nullptr && !family.recommendation.reason.empty()) << family.name;
        }
    }
}

// The last rule of each chooser holds whatever the hints, so a choice is always made.
TEST(DecoderFamily, ChoosersAlwaysChoose) {
    for (const std::uint64_t distance : {0ull, 5ull, 1000ull}) {
        for (const bool qldpc : {false, true}) {
            const AutoHints hints{distance, 1u << 20, 0.9, 1, qldpc};
            EXPECT_GT(auto_chosen_family(hints).auto_choice.rank, 0);
            const RecommendHints recommend{"", "", distance};
            EXPECT_GT(recommended_family(recommend).recommendation.rank, 0);
        }
    }
}

TEST(DecoderFamily, ReadersTakeTheirOwnSpellings) {
    EXPECT_EQ(find_decoder_family("uf", kStageNames)->id, FamilyId::kUnionFind);
    EXPECT_EQ(find_decoder_family("uf", kBenchmarkNames)->id, FamilyId::kUnionFind);
    EXPECT_EQ(find_decoder_family("uf", kToolServerNames), nullptr);
    EXPECT_EQ(find_decoder_family("relay", kStageNames)->id, FamilyId::kBposd);
    EXPECT_EQ(find_decoder_family("relay", kBenchmarkNames), nullptr);
    EXPECT_EQ(find_decoder_family("fastunionfind", kStageNames), nullptr);
    EXPECT_EQ(find_decoder_family("hybrid_cascade", kBenchmarkNames)->id, FamilyId::kCascade);
    EXPECT_EQ(find_decoder_family("cudabatchdecoder", kBenchmarkNames), nullptr);
    EXPECT_EQ(decoding_family(decoder_family(FamilyId::kCudaBatchDecoder)).id, FamilyId::kUnionFind);
    EXPECT_EQ(decoding_family(decoder_family(FamilyId::kBeliefMatching)).id, FamilyId::kBposd);
}

TEST(DecoderFamily, BuildersGiveTheirFamilysDecoder) {
    const CheckList checks{{0, 1}, {1, 2}};
    const std::vector<Byte> syndrome{1, 0};
    for (const DecoderFamily& family : decoder_families()) {
        if (family.build == nullptr) continue;
        Result<StageDecoder> built = family.build(checks, std::nullopt, FamilyParameters{});
        ASSERT_TRUE(built.ok()) << family.name << ": " << built.error();
        EXPECT_EQ(built.value().n_qubits(), 3u) << family.name;
        EXPECT_EQ(built.value().decode(syndrome), (std::vector<Byte>{1, 0, 0})) << family.name;
        if (family.report != nullptr) {
            EXPECT_TRUE(family.report(built.value()).is_object()) << family.name;
        }
    }
    for (const DecoderFamily& family : decoder_families()) {
        if (family.one_shot != nullptr) {
            EXPECT_EQ(family.one_shot(checks, std::nullopt, syndrome).value(), (std::vector<Byte>{1, 0, 0}));
        }
    }
    EXPECT_EQ(decoder_family(FamilyId::kBlossom).build(CheckList{}, std::nullopt, {}).error(), kNoChecksMessage);
}

// Every family's decode reaches a check point: told to stop before it starts, it stops, and the
// decoder decodes on the same thread as before afterwards (nothing of the stopped decode is left
// in it or in the thread's work areas). Defects in runs, so that union-find grows clusters over
// several rounds.
TEST(DecoderFamily, EveryFamilysDecodeStopsWhenToldAndDecodesAlikeAfter) {
    CheckList checks;
    for (Index i = 0; i < 300; ++i) checks.add(std::vector<Index>{i, i + 1});
    std::vector<Byte> syndrome(checks.size(), 0);
    for (const std::size_t first : {20u, 100u, 181u, 250u})
        for (std::size_t i = first; i < first + 9; ++i) syndrome[i] = 1;
    CancelFlag raised;
    raised.raise();
    const auto stops = [&](const std::function<void()>& decode) {
        const CancelScope scope(raised);
        try {
            decode();
        } catch (const DecodeCancelled&) {
            return true;
        }
        return false;
    };
    for (const DecoderFamily& family : decoder_families()) {
        if (family.decodes_as != family.id) continue;
        if (family.one_shot != nullptr) {
            const std::vector<Byte> want = family.one_shot(checks, std::nullopt, syndrome).value();
            EXPECT_TRUE(stops([&] { (void)family.one_shot(checks, std::nullopt, syndrome); })) << family.name;
            EXPECT_EQ(family.one_shot(checks, std::nullopt, syndrome).value(), want) << family.name;
            continue;
        }
        Result<StageDecoder> built = family.build(checks, std::nullopt, FamilyParameters{});
        ASSERT_TRUE(built.ok()) << family.name << ": " << built.error();
        const StageDecoder& decoder = built.value();
        const std::vector<Byte> want = decoder.decode(syndrome);
        EXPECT_TRUE(stops([&] { (void)decoder.decode(syndrome); })) << family.name;
        EXPECT_EQ(decoder.decode(syndrome), want) << family.name;
    }
}

}  // namespace
}  // namespace tarvex
