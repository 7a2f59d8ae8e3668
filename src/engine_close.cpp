#include "engine_close.hpp"

#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace lt = libtorrent;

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

bool close_engine(std::optional<lt::session>& ses)
{
    if (!ses)
        return true;
    // With a proxy alive, destroying the session only starts the shutdown;
    // the proxy's destructor is what waits for the engine's threads.
    lt::session_proxy proxy = ses->abort();
    ses.reset();
    return finishes_within(
        [proxy = std::move(proxy)]() mutable { lt::session_proxy last = std::move(proxy); },
        engine_close_bound);
}
