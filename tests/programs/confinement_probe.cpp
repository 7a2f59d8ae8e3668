// Confines itself as the download process does, then tries one operation
// and prints how it went: "allowed", or the name of the error that refused
// it. The end-to-end tests run it as root to see what a compromised
// download process could still do.
//   confinement_probe SAVE_DIR OPERATION [PATH...]
// SAVE_DIR "-" leaves the process unconfined.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "confinement.hpp"

namespace {

using args = std::vector<std::string>;

// 0 or -1 with errno, as a system call answers.
int write_file(args const& a)
{
    int const fd = open(a.at(0).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Only a full one-byte write counts as success, so a file that opens but refuses the data is
    // not reported as allowed.
    int const written = write(fd, "x", 1) == 1 ? 0 : -1;
    close(fd);
    return written;
}

// Binding a UNIX stream socket to a path creates a socket file there, so this tries the making of
// that kind of file.
int bind_socket(args const& a)
{
    int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero from the initialiser, so the
    // path stays terminated even when cut short.
    std::strncpy(address.sun_path, a.at(0).c_str(), sizeof address.sun_path - 1);
    int const bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // close may change errno, so bind's error is kept across it for main to print.
    int const error = errno;
    close(fd);
    errno = error;
    return bound;
}

int raw_socket(args const&)
{
    int const fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Runs this same program again as "- noop". When execv succeeds it does not return, and the new
// image, which makes no confinement call of its own, prints "allowed". Coming back here at all
// means the exec was refused.
int run_program(args const&)
{
    char self[] = "/proc/self/exe";
    char dash[] = "-";
    char noop[] = "noop";
    char* const argv[] = {self, dash, noop, nullptr};
    execv(self, argv);
    return -1;
}

int print_status(args const&)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // rfind limited to position 0 is a prefix test: "CapEff:" passes, a line with "Cap"
        // further in does not.
        if (line.rfind("NoNewPrivs:", 0) == 0 || line.rfind("Cap", 0) == 0)
            std::cout << line << '\n';
    }
    return 0;
}

std::map<std::string, std::function<int(args const&)>> const operations = {
    {"noop", [](args const&) { return 0; }},
    {"write", write_file},
    {"mkdir", [](args const& a) { return mkdir(a.at(0).c_str(), 0755); }},
    {"rmdir", [](args const& a) { return rmdir(a.at(0).c_str()); }},
    {"unlink", [](args const& a) { return unlink(a.at(0).c_str()); }},
    {"rename", [](args const& a) { return rename(a.at(0).c_str(), a.at(1).c_str()); }},
    {"link", [](args const& a) { return link(a.at(0).c_str(), a.at(1).c_str()); }},
    {"truncate", [](args const& a) { return truncate(a.at(0).c_str(), 0); }},
    {"symlink", [](args const& a) { return symlink(a.at(0).c_str(), a.at(1).c_str()); }},
    {"mknod-char",
     [](args const& a) { return mknod(a.at(0).c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
    {"mknod-block",
     [](args const& a) { return mknod(a.at(0).c_str(), S_IFBLK | 0600, makedev(7, 0)); }},
    {"mkfifo", [](args const& a) { return mkfifo(a.at(0).c_str(), 0600); }},
    {"socket", bind_socket},
    {"chown", [](args const& a) { return chown(a.at(0).c_str(), 65534, 65534); }},
    {"raw-socket", raw_socket},
    {"exec", run_program},
    {"status", print_status},
};

} // namespace

int main(int argc, char* argv[])
{
    // The argument count is tested first, so argv[2] exists when it is looked up. Misuse exits
    // with 2, while a refused operation still exits with 0 and is told apart by the printed name.
    if (argc < 3 || operations.count(argv[2]) == 0) {
        std::cerr << "usage: confinement_probe SAVE_DIR OPERATION [PATH...]\n";
        return 2;
    }
    std::string const save_dir = argv[1];
    if (save_dir != "-")
        confine_download_process(save_dir);
    // Holds the PATH arguments alone, so a.at(0) in an operation is the first path; it is empty
    // when none was given.
    args const rest(argv + 3, argv + argc);
    if (operations.at(argv[2])(rest) == 0) {
        if (std::string(argv[2]) != "status")
            std::cout << "allowed\n";
    } else {
        // The name is null for an error number the C library does not know; the bare number is
        // printed then.
        char const* name = strerrorname_np(errno);
        std::cout << (name != nullptr ? name : std::to_string(errno)) << '\n';
    }
    return 0;
}
