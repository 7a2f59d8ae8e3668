#include "engine_close.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace lt = libtorrent;

namespace {

// Set on the main thread only, read by main after the driver returned.
std::atomic<bool> g_engine_still_closing{false};

} // namespace

bool finishes_within(std::function<void()> work, std::chrono::milliseconds bound)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([work = std::move(work), done]() mutable {
        work();
        // Whatever work owns goes with it, before it counts as finished.
        work = nullptr;
        done->set_value();
    });
    if (finished.wait_for(bound) == std::future_status::ready) {
        worker.join();
        return true;
    }
    worker.detach();
    return false;
}

void close_engine(std::optional<lt::session>& ses)
{
    if (!ses)
        return;
    // With a proxy alive, destroying the session only starts the shutdown;
    // the proxy's destructor is what waits for the engine's threads.
    lt::session_proxy proxy = ses->abort();
    ses.reset();
    bool const closed = finishes_within(
        [proxy = std::move(proxy)]() mutable { lt::session_proxy last = std::move(proxy); },
        engine_close_bound);
    if (!closed)
        g_engine_still_closing = true;
}

bool engine_still_closing()
{
    return g_engine_still_closing;
}
