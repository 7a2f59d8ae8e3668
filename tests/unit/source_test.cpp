/*
 * Checks that is_magnet_uri looks only at the start of the string and compares it exactly: case
 * counts, leading blanks are not skipped, and what follows the colon is not examined.
 */
#include <gtest/gtest.h>

#include <string>

#include "source.hpp"

namespace {

struct source_case {
    std::string source;
    bool magnet;
};

class SourceKind : public testing::TestWithParam<source_case> { };

TEST_P(SourceKind, MagnetOnlyWhenFirstSevenBytesMatch)
{
    EXPECT_EQ(is_magnet_uri(GetParam().source), GetParam().magnet) << GetParam().source;
}

// The last row passes its length, 7 + 1 + 1 = 9, because a plain literal would end at the zero
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceKind,
    testing::Values(source_case{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
                                true},
                    source_case{"magnet:", true}, source_case{"magnet:anything", true},
                    source_case{"magnet", false}, source_case{"magne", false},
                    source_case{"", false}, source_case{"Magnet:?xt=urn:btih:0", false},
                    source_case{"MAGNET:", false}, source_case{" magnet:", false},
                    source_case{"file.torrent", false}, source_case{"./magnet:x", false},
                    source_case{std::string("magnet:\0x", 9), true}));

} // namespace
