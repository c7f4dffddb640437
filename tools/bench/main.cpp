// kelvora-bench: the figures of scripts/bench. "kelvora-bench [set ...]" runs every set of rows
// (or the named ones) and prints one table; "kelvora-bench task <name> ..." runs one timed task.
#include "Bench.h"

int main(int argc, char** argv) { return Bench::run(argc, argv); }
