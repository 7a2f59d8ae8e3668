// The lab's delay line: holds the packets that netfilter queues to it for a
// fixed time (plus optional jitter) and then lets them go, in the order they
// came, as a long link would. The kernel here has no netem, so this is how a
// lab link gets its round trip.
//
//   lab_delay_line QUEUE:DELAY_US[:JITTER_US] ...
//
// Each argument binds one netfilter queue of this network namespace; an
// iptables rule with the NFQUEUE target sends packets to it. Prints "ready"
// once every queue is bound (before that, a queue with no program drops what
// it is sent). On SIGTERM it lets every packet it holds go, prints
// "delayed COUNT" and exits.
//
// Only the packets' metadata crosses to this program, and every packet that
// is due at a wake-up is let go with one batch verdict: per-packet verdicts
// cannot keep up with a fast link.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A queue must hold packets-per-second times the delay; 65536 covers 1 Gbit/s
// of full-size packets at 100 ms one way, and far more at the lab's rates.
constexpr std::uint32_t queue_capacity = 65536;
// What the kernel may buffer for this program between two reads.
constexpr int netlink_buffer_bytes = 16 * 1024 * 1024;

using nanoseconds = std::int64_t;

nanoseconds now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct held_packet {
    std::uint32_t id;
    nanoseconds due;
};

struct delay_queue {
    std::uint16_t number = 0;
    nanoseconds delay = 0;
    nanoseconds jitter = 0;
    nfq_q_handle* handle = nullptr;
    std::deque<held_packet> held;
    nanoseconds last_due = 0;
};

std::mt19937_64 random_source{std::random_device{}()};
std::uint64_t delayed_count = 0;
volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

// A packet's time is its delay plus up to the jitter, but never before the
// packet ahead of it: a link delays packets by different amounts without
// reordering them, and the batch verdict needs them in order.
int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context)
{
    auto& queue = *static_cast<delay_queue*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr)
        return 0;
    nanoseconds due = now() + queue.delay;
    if (queue.jitter > 0)
        due += std::uniform_int_distribution<nanoseconds>(0, queue.jitter)(random_source);
    if (due < queue.last_due)
        due = queue.last_due;
    queue.last_due = due;
    queue.held.push_back({ntohl(header->packet_id), due});
    return 0;
}

void let_go_until(delay_queue& queue, nanoseconds time)
{
    std::uint32_t last = 0;
    bool any = false;
    while (!queue.held.empty() && queue.held.front().due <= time) {
        last = queue.held.front().id;
        any = true;
        queue.held.pop_front();
        ++delayed_count;
    }
    if (any)
        nfq_set_verdict_batch(queue.handle, last, NF_ACCEPT);
}

bool parse_queue(const std::string& text, delay_queue& queue)
{
    unsigned long number = 0, delay_us = 0, jitter_us = 0;
    char tail = 0;
    const int fields =
        std::sscanf(text.c_str(), "%lu:%lu:%lu%c", &number, &delay_us, &jitter_us, &tail);
    if (fields < 2 || fields > 3 || number > 65535)
        return false;
    queue.number = static_cast<std::uint16_t>(number);
    queue.delay = static_cast<nanoseconds>(delay_us) * 1000;
    queue.jitter = fields == 3 ? static_cast<nanoseconds>(jitter_us) * 1000 : 0;
    return true;
}

int fail(const char* what)
{
    std::fprintf(stderr, "lab_delay_line: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: lab_delay_line QUEUE:DELAY_US[:JITTER_US] ...\n");
        return 2;
    }
    // Addresses must stay put: the kernel's callbacks hold pointers to them.
    std::vector<std::unique_ptr<delay_queue>> queues;
    for (int i = 1; i < argc; ++i) {
        auto queue = std::make_unique<delay_queue>();
        if (!parse_queue(argv[i], *queue)) {
            std::fprintf(stderr, "lab_delay_line: not QUEUE:DELAY_US[:JITTER_US]: %s\n", argv[i]);
            return 2;
        }
        queues.push_back(std::move(queue));
    }

    nfq_handle* netlink = nfq_open();
    if (netlink == nullptr)
        return fail("nfq_open");
    nfnl_rcvbufsiz(nfq_nfnlh(netlink), netlink_buffer_bytes);
    for (auto& queue : queues) {
        queue->handle = nfq_create_queue(netlink, queue->number, on_packet, queue.get());
        if (queue->handle == nullptr)
            return fail("nfq_create_queue");
        if (nfq_set_mode(queue->handle, NFQNL_COPY_META, 0) < 0)
            return fail("nfq_set_mode");
        nfq_set_queue_maxlen(queue->handle, queue_capacity);
        // Segments merged by the sender's offload stay whole, as on a wire they
        // would have been separate packets delayed alike.
        nfq_set_queue_flags(queue->handle, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    }

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);

    std::printf("ready\n");
    std::fflush(stdout);

    const int fd = nfq_fd(netlink);
    std::vector<char> buffer(256 * 1024);
    std::uint64_t overruns = 0;
    while (!stopping) {
        nanoseconds next_due = -1;
        for (auto& queue : queues)
            if (!queue->held.empty() && (next_due < 0 || queue->held.front().due < next_due))
                next_due = queue->held.front().due;
        timespec wait{}, *timeout = nullptr;
        if (next_due >= 0) {
            const nanoseconds left = std::max<nanoseconds>(0, next_due - now());
            wait.tv_sec = left / 1'000'000'000;
            wait.tv_nsec = left % 1'000'000'000;
            timeout = &wait;
        }
        pollfd readable{fd, POLLIN, 0};
        const int ready = ppoll(&readable, 1, timeout, &waiting);
        if (ready < 0 && errno != EINTR)
            return fail("ppoll");
        if (ready > 0) {
            for (;;) {
                const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got < 0) {
                    // The kernel dropped messages it could not buffer; their packets
                    // are let go with the next batch verdict.
                    if (errno == ENOBUFS) {
                        ++overruns;
                        continue;
                    }
                    break;
                }
                nfq_handle_packet(netlink, buffer.data(), static_cast<int>(got));
            }
        }
        const nanoseconds time = now();
        for (auto& queue : queues)
            let_go_until(*queue, time);
    }

    for (auto& queue : queues) {
        let_go_until(*queue, INT64_MAX);
        nfq_destroy_queue(queue->handle);
    }
    nfq_close(netlink);
    if (overruns > 0)
        std::fprintf(stderr,
                     "lab_delay_line: the kernel dropped %llu batches of messages\n",
                     static_cast<unsigned long long>(overruns));
    std::printf("delayed %llu\n", static_cast<unsigned long long>(delayed_count));
    return 0;
}
