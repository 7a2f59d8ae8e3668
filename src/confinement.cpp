#include "confinement.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The system call interface of linux/landlock.h, which Debian 12's headers
// carry only in part.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
};

struct __attribute__((packed)) path_beneath_attr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

int landlock_abi()
{
    long const abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// The ruleset's file descriptor, ready to be enforced; -1 where it cannot be
// made.
int write_ruleset(std::string const& save_dir, int abi)
{
    ruleset_attr const attr{handled_rights(abi)};
    int const ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
    if (ruleset < 0)
        return -1;
    int const dir = open(save_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool added = false;
    if (dir >= 0) {
        path_beneath_attr const beneath{rights_beneath_save_dir(abi), dir};
        added = syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &beneath, 0U) == 0;
        close(dir);
    }
    if (!added) {
        close(ruleset);
        return -1;
    }
    return ruleset;
}

} // namespace

std::uint64_t handled_rights(int abi)
{
    using namespace landlock_right;
    if (abi < 1)
        return 0;
    std::uint64_t rights = execute | write_file | remove_dir | remove_file | make_char | make_dir
        | make_reg | make_sock | make_fifo | make_block | make_sym;
    if (abi >= 2)
        rights |= refer;
    if (abi >= 3)
        rights |= landlock_right::truncate;
    return rights;
}

std::uint64_t rights_beneath_save_dir(int abi)
{
    return handled_rights(abi) & ~landlock_right::execute;
}

void confine_writes_to(std::string const& save_dir)
{
    // Landlock asks for it of a process without privileges; btfetch starts
    // no program, so it costs nothing where Landlock is missing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
    int const abi = landlock_abi();
    if (abi < 1)
        return;
    int const ruleset = write_ruleset(save_dir, abi);
    if (ruleset < 0)
        return;
    syscall(SYS_landlock_restrict_self, ruleset, 0U);
    close(ruleset);
}
