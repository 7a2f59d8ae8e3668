/*
 * Checks which source strings count as magnet links, and which torrent files params_from_source
 * loads or refuses. For the files, torrent_bytes builds a torrent in memory with a chosen piece
 * count and size, written puts it in the temporary directory, and the test compares either the
 * loaded piece count or the engine's error text. Building them here lets both limits be met to the
 * exact byte and piece.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <libtorrent/error_code.hpp>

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

// The match is case-sensitive and starts at the first byte. The last case passes its length, 9,
// because a plain literal would end at the embedded NUL.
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

// A single-file v1 torrent of `pieces` pieces of 16 KiB, every piece hash
// the same, made `size` bytes long with a comment where that is larger.
std::string torrent_bytes(std::int64_t pieces, std::size_t size = 0)
{
    // A v1 piece hash is a 20-byte SHA-1, so 1000 pieces take 20000 bytes.
    std::string const piece_hashes(static_cast<std::size_t>(pieces) * 20, 'h');
    std::string const info = "4:infod6:lengthi" + std::to_string(pieces * 16384)
        + "e4:name5:a.bin12:piece lengthi16384e6:pieces" + std::to_string(piece_hashes.size()) + ":"
        + piece_hashes + "e";
    std::string const bare = "d" + info + "e";
    if (size <= bare.size())
        return bare;
    // "7:comment" + digits + ":" + text; the digits grow with the text.
    std::size_t text = size - bare.size() - 10;
    // The first guess leaves out the digits, so it is too long and shrinks to fit: with 100 bytes
    // to fill, 90 gives 9 + 2 + 1 + 90 = 102, and 88 gives exactly 100.
    while (9 + std::to_string(text).size() + 1 + text + bare.size() > size)
        --text;
    return "d7:comment" + std::to_string(text) + ":" + std::string(text, 'c') + info + "e";
}

std::string written(std::string const& name, std::string const& bytes)
{
    std::string const path = testing::TempDir() + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

struct limit_case {
    std::string name;
    std::int64_t pieces;
    std::size_t size; // of the file, when above what the pieces take
    // The engine's explanation of the refusal; empty for a torrent that loads.
    std::string refusal;
};

class TorrentFileLimits : public testing::TestWithParam<limit_case> { };

TEST_P(TorrentFileLimits, TakeBigValidTorrentsAndStillBoundTheRest)
{
    limit_case const& c = GetParam();
    std::string const bytes = torrent_bytes(c.pieces, c.size);
    if (c.size > 0) {
        ASSERT_EQ(bytes.size(), c.size);
    }
    std::string const path = written(c.name + ".torrent", bytes);
    try {
        libtorrent::add_torrent_params const params = params_from_source(path);
        // Also fails a case that expected a refusal but loaded.
        EXPECT_EQ(c.refusal, "");
        ASSERT_TRUE(params.ti);
        EXPECT_EQ(params.ti->num_pieces(), c.pieces);
    } catch (libtorrent::system_error const& e) {
        EXPECT_EQ(e.code().message(), c.refusal);
    }
    std::remove(path.c_str());
}

// The piece cap is 2097152, whose hashes take 40 MiB, so one piece more is still far below the
// byte bound and is refused for its count alone.
constexpr std::size_t limit_bytes = 128 * 1024 * 1024;
constexpr std::int64_t limit_pieces = 0x200000;

INSTANTIATE_TEST_SUITE_P(
    Cases, TorrentFileLimits,
    testing::Values(
        // Over the engine's default buffer of 10 MB.
        limit_case{"half_a_million_pieces", 520'000, 0, ""},
        limit_case{"pieces_at_the_cap", limit_pieces, 0, ""},
        limit_case{"one_piece_over_the_cap", limit_pieces + 1, 0, "too many pieces in torrent"},
        limit_case{"bytes_at_the_bound", 1000, limit_bytes, ""},
        limit_case{"one_byte_over_the_bound", 1000, limit_bytes + 1, "metadata too large"}),
    [](testing::TestParamInfo<limit_case> const& info) { return info.param.name; });

} // namespace
