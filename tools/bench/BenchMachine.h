// The machine the rows that run the built daemon start it on.
#pragma once

#include <QString>
#include <optional>

namespace Bench {

// Under the bench's root: a machine registered with the console at the port, holding a stored
// policy of its own (etag "pe-0"), whose update service is a loopback port where nothing listens.
// nullopt, or what failed (a port of 0: the console did not start).
std::optional<QString> prepareRegisteredMachine(int consolePort);

}  // namespace Bench
