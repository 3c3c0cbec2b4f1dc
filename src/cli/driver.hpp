// The run driver: reads the command line, settles the selection, makes the working
// directories, starts the interrupt watcher and runs exactly one command.
#pragma once

// Runs the tool with the process's arguments and returns the exit status.
int runMain(int argc, char** argv);
