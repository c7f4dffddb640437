// The floor of the store rows: what any durable change costs at least on this disk.
#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace Bench {

class Context;

// Bare inserts of a 2 KiB blob, each in its own transaction and commit, in a database of its own in
// the folder, with the stores' journal and sync settings; milliseconds each.
std::vector<double> bareCommits(const QString& folder, int repeat);

// The figures of one size of a store: the floor sampled beside them, then each change's median
// against it, with the target of at most twice the bare commit.
void addPerChangeFigures(Context& context, const QString& store, const QString& queued, double floor,
                         const std::vector<std::pair<QString, double>>& changes);

}  // namespace Bench
