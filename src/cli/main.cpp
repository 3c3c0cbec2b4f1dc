// Program entry: hands the command line to the run driver.
#include "cli/driver.hpp"

int main(int argc, char** argv) { return runMain(argc, argv); }
