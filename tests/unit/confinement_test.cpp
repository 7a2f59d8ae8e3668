#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "confinement.hpp"

namespace {

using namespace landlock_right;

constexpr std::uint64_t first_abi_writes = write_file | remove_dir | remove_file | make_char
    | make_dir | make_reg | make_sock | make_fifo | make_block | make_sym;
// What the engine's storage does with files and directories: no device
// node, fifo, socket or symbolic link.
constexpr std::uint64_t first_abi_storage =
    write_file | remove_dir | remove_file | make_dir | make_reg;

struct abi_case {
    std::string name;
    int abi;
    std::uint64_t handled;
    std::uint64_t beneath_save_dir;
};

class LandlockRights : public testing::TestWithParam<abi_case> { };

TEST_P(LandlockRights, HandleEveryWriteAndExecuteAndGrantTheStoragesBeneathSaveDir)
{
    abi_case const& c = GetParam();
    EXPECT_EQ(handled_rights(c.abi), c.handled);
    EXPECT_EQ(rights_beneath_save_dir(c.abi), c.beneath_save_dir);
}

// From ABI 3 on, every write-side right there is.
constexpr std::uint64_t all_writes = first_abi_writes | refer | landlock_right::truncate;
constexpr std::uint64_t all_storage = first_abi_storage | refer | landlock_right::truncate;

INSTANTIATE_TEST_SUITE_P(Abis, LandlockRights,
                         testing::Values(
                             // No Landlock: the syscall fails, and the version read is 0.
                             abi_case{"no_landlock", 0, 0, 0},
                             abi_case{"an_error_read_as_a_version", -1, 0, 0},
                             abi_case{"v1", 1, execute | first_abi_writes, first_abi_storage},
                             abi_case{"v2_links_and_renames_across_directories",
                                      2,
                                      execute | first_abi_writes | refer,
                                      first_abi_storage | refer},
                             abi_case{"v3_truncation", 3, execute | all_writes, all_storage},
                             // Device ioctls (5), UNIX socket connections (9) and the network
                             // (4, 10) are for reads and the engine's own work: left alone.
                             abi_case{"v4", 4, execute | all_writes, all_storage},
                             abi_case{"v5", 5, execute | all_writes, all_storage},
                             abi_case{"v9", 9, execute | all_writes, all_storage},
                             abi_case{"v11", 11, execute | all_writes, all_storage}),
                         [](testing::TestParamInfo<abi_case> const& info) {
                             return info.param.name;
                         });

TEST(LandlockRights, NeverTakeAwayReads)
{
    for (int abi = 0; abi <= 11; ++abi)
        EXPECT_EQ(handled_rights(abi) & (read_file | read_dir), 0U) << "ABI " << abi;
}

} // namespace
