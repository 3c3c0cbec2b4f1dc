// Running numbered tasks on several threads while the calling thread takes their outcomes in
// number order, as if they had run one after the other: what it prints and the first failure
// it reports do not depend on which task finished first.
#pragma once

#include <cstddef>
#include <functional>

#include "util/error.hpp"

struct OrderedJobs {
    // Runs task i on any thread; `cancelled` turns true once a task before it has failed, and
    // the task should then stop soon (its outcome is not looked at).
    std::function<Status(std::size_t i, const std::function<bool()>& cancelled)> task;
    // Runs on the calling thread in number order, before task i's outcome is handed over (with
    // one job: before task i starts).
    std::function<void(std::size_t i)> before;
    // Takes task i's outcome on the calling thread, in number order; an error ends the run of
    // tasks and is returned.
    std::function<Status(std::size_t i, Status outcome)> done;
};

// Runs tasks 0 .. count-1, up to `jobs` at once (one job: each on the calling thread, one after
// the other). Once task i fails, tasks after it are cancelled or never started, while those
// before it run to their end, so the error returned is that of the first task in number order
// whose `done` fails, as with one job. Returns after every started task has ended.
[[nodiscard]] Status runOrdered(std::size_t count, int jobs, const OrderedJobs& work);
