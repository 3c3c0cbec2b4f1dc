// The ordered task runner.
#include "util/ordered_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Lowers `value` to `to` unless it is lower already.
void lowerTo(std::atomic<std::size_t>& value, std::size_t to) {
    // Compare-and-swap loop that only ever lowers the value. A failed exchange reloads `now`, and
    // the loop ends once `now` is at or below `to`. For example, 10 lowered to 4 gives 4, while 3
    // lowered to 4 stays 3.
    std::size_t now = value.load();
    while (to < now && !value.compare_exchange_weak(now, to)) {
    }
}

}  // namespace

Status runOrdered(std::size_t count, int jobs, const OrderedJobs& work) {
    // With one job or one task, everything runs on the calling thread, so no task is ever
    // cancelled.
    if (jobs <= 1 || count <= 1) {
        const std::function<bool()> never = [] { return false; };
        for (std::size_t i = 0; i < count; ++i) {
            if (work.before) work.before(i);
            Status outcome = work.task(i, never);
            if (auto taken = work.done(i, std::move(outcome)); !taken) return taken;
        }
        return {};
    }

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<Status>> outcomes(count);
    std::atomic<std::size_t> next{0};
    // Starting at `count` means no task is cancelled.
    std::atomic<std::size_t> cancelFrom{count};  // tasks from this number on are cancelled

    auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || i >= cancelFrom.load()) return;
            const std::function<bool()> cancelled = [&cancelFrom, i] {
                return cancelFrom.load() <= i;
            };
            Status outcome = work.task(i, cancelled);
            // A failing task cancels only later tasks. Its own outcome is still stored below, so
            // the calling thread reaches it in order.
            if (!outcome) lowerTo(cancelFrom, i + 1);
            std::lock_guard<std::mutex> lock(mutex);
            outcomes[i] = std::move(outcome);
            finished.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const std::size_t threadCount = std::min(count, static_cast<std::size_t>(jobs));
    for (std::size_t t = 0; t < threadCount; ++t) threads.emplace_back(worker);

    Status result;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Status> outcome;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits for task i itself, so outcomes are taken in number order even when later tasks
            // finished first.
            finished.wait(lock, [&] { return outcomes[i].has_value(); });
            outcome = std::move(outcomes[i]);
        }
        if (work.before) work.before(i);
        if (auto taken = work.done(i, std::move(*outcome)); !taken) {
            lowerTo(cancelFrom, i + 1);
            result = std::move(taken);
            break;
        }
    }
    // Workers use this frame's locals by reference, so they must be joined before returning.
    for (auto& thread : threads) thread.join();
    return result;
}
