/*
 * Takes rights away from the calling process through raw system calls. Capabilities are read,
 * reduced to the mask that capabilities_kept gives and written back; then a Landlock ruleset is
 * built from handled_rights and rights_beneath_save_dir and enforced. The order counts:
 * PR_SET_NO_NEW_PRIVS comes first, since without CAP_SYS_ADMIN the kernel enforces a ruleset only
 * on a process that has set it. A step that fails reports nothing.
 */
#include "confinement.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The system call interface of linux/landlock.h, which Debian 12's headers
// carry only in part.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
};

// Packed like the kernel's own struct: 8 + 4 = 12 bytes, with no padding at the end.
struct __attribute__((packed)) path_beneath_attr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

int landlock_abi()
{
    // With a null attribute, size 0 and this flag the call makes no ruleset and returns the ABI
    // version. An error, as on a kernel without Landlock, becomes 0.
    long const abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// The ruleset's file descriptor, ready to be enforced; -1 where it cannot be
// made.
int write_ruleset(std::string const& save_dir, int abi)
{
    // A handled right is denied everywhere unless a rule grants it; one not handled, such as
    // reading, stays unrestricted.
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
    // Enforced without its rule, the ruleset would deny writing in save_dir too, so it is given
    // up.
    if (!added) {
        close(ruleset);
        return -1;
    }
    return ruleset;
}

void restrict_to_save_dir(std::string const& save_dir)
{
    int const abi = landlock_abi();
    if (abi < 1)
        return;
    int const ruleset = write_ruleset(save_dir, abi);
    if (ruleset < 0)
        return;
    // Binds the calling thread and what it starts later, not threads already running.
    syscall(SYS_landlock_restrict_self, ruleset, 0U);
    close(ruleset);
}

struct capability_sets {
    std::uint64_t effective;
    std::uint64_t permitted;
    std::uint64_t inheritable;
};

bool read_capabilities(capability_sets& sets)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Version 3 splits each 64-bit set into two 32-bit halves: capability 33 is bit 1 of the high
    // one.
    auto const joined = [](std::uint32_t low, std::uint32_t high) {
        return std::uint64_t{low} | std::uint64_t{high} << 32;
    };
    sets = {joined(data[0].effective, data[1].effective),
            joined(data[0].permitted, data[1].permitted),
            joined(data[0].inheritable, data[1].inheritable)};
    return true;
}

void write_capabilities(std::uint64_t effective, std::uint64_t permitted, std::uint64_t inheritable)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int half = 0; half < 2; ++half) {
        int const shift = 32 * half;
        data[half].effective = static_cast<std::uint32_t>(effective >> shift);
        data[half].permitted = static_cast<std::uint32_t>(permitted >> shift);
        data[half].inheritable = static_cast<std::uint32_t>(inheritable >> shift);
    }
    syscall(SYS_capset, &header, data);
}

void drop_capabilities()
{
    capability_sets held{};
    if (!read_capabilities(held))
        return;
    std::uint64_t const kept = capabilities_kept(held.permitted);
    // The bounding set only while CAP_SETPCAP is still effective. A process
    // that holds no capability cannot shrink it, and has nothing to lose.
    if (held.effective & capability::bit(capability::setpcap)) {
        // Must precede write_capabilities, which takes away the CAP_SETPCAP that each drop needs.
        for (int number = 0; number < 64; ++number) {
            int const in_bounding = prctl(PR_CAPBSET_READ, number, 0, 0, 0);
            if (in_bounding < 0)
                break; // past the kernel's last capability
            if (in_bounding == 1 && !(kept & capability::bit(number)))
                prctl(PR_CAPBSET_DROP, number, 0, 0, 0);
        }
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Also makes a kept capability effective where it was only permitted.
    if (held.permitted != kept || held.effective != kept || held.inheritable != 0)
        write_capabilities(kept, kept, 0);
}

} // namespace

// The kernel refuses a ruleset naming a right it does not know, so the mask grows with the
// version: 0x1FF3 for ABI 1, 0x3FF3 for 2, 0x7FF3 from 3 on.
std::uint64_t handled_rights(int abi)
{
    using namespace landlock_right;
    if (abi < 1)
        return 0;
    std::uint64_t rights = execute | write_file | remove_dir | remove_file | make_char | make_dir
        | make_reg | make_sock | make_fifo | make_block | make_sym;
    if (abi >= 2)
        rights |= refer;
    // Qualified because unistd.h declares a function truncate, which makes the bare name
    // ambiguous.
    if (abi >= 3)
        rights |= landlock_right::truncate;
    return rights;
}

std::uint64_t rights_beneath_save_dir(int abi)
{
    using namespace landlock_right;
    std::uint64_t const storage = write_file | make_reg | make_dir | remove_dir | remove_file
        | refer | landlock_right::truncate;
    // A rule may grant only handled rights, or the kernel refuses it: ABI 1 loses refer and
    // truncate here, which leaves 0x1B2.
    return handled_rights(abi) & storage;
}

std::uint64_t capabilities_kept(std::uint64_t held)
{
    return held & capability::bit(capability::dac_override);
}

void confine_download_process(std::string const& save_dir)
{
    // Landlock asks for it of a process without privileges, and without it
    // a program started could gain capabilities again; btfetch starts none,
    // so it costs nothing.
    bool const no_new_privileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    drop_capabilities();
    if (no_new_privileges)
        restrict_to_save_dir(save_dir);
}
