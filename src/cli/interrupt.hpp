// The interrupt watcher: the one thread besides the main flow. On the first SIGINT or SIGTERM
// it cleans up the run's directories and ends the process.
#pragma once

#include "cli/workdirs.hpp"

class Console;

// Blocks SIGINT and SIGTERM in the calling thread (so that every thread started later inherits
// the block) and starts the watcher, which waits for the first of them, runs cleanup(plan),
// flushes standard output and error and ends the process with status 128 + the signal number,
// printing nothing itself. A signal ignored when this is called stays ignored and is not
// watched. Before this call both signals keep their default action. Call it
// once per process; `plan` and `console` must stay alive until stopInterruptWatcher returns.
void startInterruptWatcher(const CleanupPlan& plan, Console& console);

// Detaches the watcher from the run; the driver calls it as soon as the run ends by
// itself (a command returned, or a fatal ending is about to be printed), so that exactly one of
// the two ends the run. A signal that comes later is taken and ignored while the run finishes.
// When the watcher has already taken a signal, this call never returns: the watcher cleans up
// and ends the process with 128 + the signal. Does nothing when no watcher was started.
void stopInterruptWatcher();
