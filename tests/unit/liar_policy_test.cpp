#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "liar_policy.hpp"

namespace {

struct block {
    int piece;
    std::string sender;
};

struct failure_case {
    std::string name;
    std::vector<block> blocks;
    // Pieces that pass before `failed` fails.
    std::vector<int> passed;
    int failed;
    std::set<std::string> liars;
};

class PieceFailed : public testing::TestWithParam<failure_case> { };

TEST_P(PieceFailed, NamesALiarOnlyWhenItAloneSentThePiece)
{
    failure_case const& c = GetParam();
    piece_ledger ledger;
    for (block const& b : c.blocks)
        take_block(ledger, b.piece, b.sender);
    for (int piece : c.passed)
        take_piece_passed(ledger, piece);
    ban_book book;
    EXPECT_EQ(take_failure(book, take_piece_failed(ledger, c.failed)), !c.liars.empty());
    EXPECT_EQ(book.liars, c.liars);
    // The engine fetches a failed piece again from scratch: whoever sends
    // it next starts a new record.
    take_block(ledger, c.failed, "10.0.0.9");
    EXPECT_EQ(take_piece_failed(ledger, c.failed), std::set<std::string>{"10.0.0.9"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceFailed,
    testing::Values(
        failure_case{"one_sender", {{3, "10.0.0.1"}, {3, "10.0.0.1"}}, {}, 3, {"10.0.0.1"}},
        failure_case{"shared", {{3, "10.0.0.1"}, {3, "10.0.0.2"}}, {}, 3, {}},
        // A late duplicate of a block counts its sender as well: never
        // fewer senders than wrote the piece.
        failure_case{"duplicate_from_another",
                     {{3, "10.0.0.1"}, {3, "10.0.0.1"}, {3, "10.0.0.2"}},
                     {},
                     3,
                     {}},
        failure_case{"other_pieces_apart", {{3, "10.0.0.1"}, {4, "10.0.0.2"}}, {}, 3, {"10.0.0.1"}},
        failure_case{"passed_piece_forgotten",
                     {{3, "10.0.0.2"}, {3, "10.0.0.1"}, {4, "10.0.0.1"}},
                     {3},
                     4,
                     {"10.0.0.1"}},
        failure_case{"no_record", {{4, "10.0.0.1"}}, {}, 3, {}}),
    [](auto const& info) { return info.param.name; });

TEST(EngineBan, AnHonestPeerComesBackALiarNever)
{
    ban_book book;
    EXPECT_TRUE(take_failure(book, {"10.0.0.1"}));
    EXPECT_FALSE(take_failure(book, {"10.0.0.1"}));
    EXPECT_FALSE(take_engine_ban(book, "10.0.0.1"));
    for (int i = 0; i < readmissions_per_peer; ++i)
        EXPECT_TRUE(take_engine_ban(book, "10.0.0.2")) << i;
    EXPECT_FALSE(take_engine_ban(book, "10.0.0.2"));
    // Each peer has its own count.
    EXPECT_TRUE(take_engine_ban(book, "10.0.0.3"));
    // Found out after it was let back in: kept out from then on.
    EXPECT_TRUE(take_failure(book, {"10.0.0.3"}));
    EXPECT_FALSE(take_engine_ban(book, "10.0.0.3"));
}

TEST(EngineBan, ABanForAKnownLiarsPieceIsExcusedEachTime)
{
    ban_book book;
    take_failure(book, {"10.0.0.1"});
    for (int i = 0; i < 2 * readmissions_per_peer; ++i) {
        EXPECT_FALSE(take_failure(book, {"10.0.0.1", "10.0.0.2"}));
        EXPECT_TRUE(take_engine_ban(book, "10.0.0.2")) << i;
    }
    // A piece shared without a known liar excuses nobody: those bans count.
    take_failure(book, {"10.0.0.2", "10.0.0.4"});
    for (int i = 0; i < readmissions_per_peer; ++i)
        EXPECT_TRUE(take_engine_ban(book, "10.0.0.2")) << i;
    EXPECT_FALSE(take_engine_ban(book, "10.0.0.2"));
}

} // namespace
