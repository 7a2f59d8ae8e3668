#pragma once

#include <cstdint>
#include <string>

// The download process takes from itself, before it starts the engine,
// every right the engine does not use. The engine parses what strangers
// send; what it opens for writing is whatever path it is given, and the
// kernel follows links. So:
// - with Linux's Landlock, every way to write outside SAVE_DIR and to run
//   a program: the kernel then refuses such a write on every path, however
//   it is reached, a symbolic link already in SAVE_DIR included. Beneath
//   SAVE_DIR it may make, write, truncate, rename and remove regular files
//   and directories, and nothing else: no device node, fifo, socket or
//   symbolic link;
// - every capability but the one that lets root write into a SAVE_DIR that
//   another user owns, as a cron job of root's filling a service's folder
//   does. Landlock is blind to capabilities: loading a kernel module, raw
//   sockets, tracing and signalling other users' processes stay out of
//   reach only once the capabilities are gone.
//
// Reads are left as they are: the engine reads certificates, the
// resolver's files and the .torrent itself.

// Landlock's file-system access rights, by the kernel's numbering
// (linux/landlock.h; older headers lack the later ones).
namespace landlock_right {
constexpr std::uint64_t execute = 1ULL << 0;
constexpr std::uint64_t write_file = 1ULL << 1;
constexpr std::uint64_t read_file = 1ULL << 2;
constexpr std::uint64_t read_dir = 1ULL << 3;
constexpr std::uint64_t remove_dir = 1ULL << 4;
constexpr std::uint64_t remove_file = 1ULL << 5;
constexpr std::uint64_t make_char = 1ULL << 6;
constexpr std::uint64_t make_dir = 1ULL << 7;
constexpr std::uint64_t make_reg = 1ULL << 8;
constexpr std::uint64_t make_sock = 1ULL << 9;
constexpr std::uint64_t make_fifo = 1ULL << 10;
constexpr std::uint64_t make_block = 1ULL << 11;
constexpr std::uint64_t make_sym = 1ULL << 12;
constexpr std::uint64_t refer = 1ULL << 13;    // ABI 2
constexpr std::uint64_t truncate = 1ULL << 14; // ABI 3
} // namespace landlock_right

// The rights the download process's ruleset handles on a kernel whose
// Landlock ABI version is `abi` (0 or less: no Landlock): every write-side
// right that version knows, and execute. Later versions add rights of other
// kinds only (device ioctls, connecting to UNIX sockets, the network), which
// reads and the engine's own work need.
std::uint64_t handled_rights(int abi);

// Of those, the rights granted beneath SAVE_DIR: what the engine's storage
// does there (files and directories made, written, truncated, renamed and
// removed; a rename or link across directories is `refer`), nothing more.
std::uint64_t rights_beneath_save_dir(int abi);

// Linux's capability numbers (linux/capability.h), as bits of a mask.
namespace capability {
constexpr int dac_override = 1;
constexpr int setpcap = 8;
constexpr std::uint64_t bit(int number)
{
    return 1ULL << number;
}
} // namespace capability

// Of the capabilities `held` (a mask), those the download process keeps:
// passing file permission checks, so that root can make and write files
// in a SAVE_DIR of another user's, and open that user's files there to
// resume them. Nothing else the engine does asks for one: its ports are
// above 1023, and it opens a file without O_NOATIME where that is refused.
std::uint64_t capabilities_kept(std::uint64_t held);

// Confines the calling process, which must have no other thread yet:
// no new privileges, the capabilities that are not kept dropped from every
// set, then the Landlock ruleset. Each step is best effort: where the
// kernel lacks it, or refuses it, the process goes on as it was, and
// nothing is said.
void confine_download_process(std::string const& save_dir);
