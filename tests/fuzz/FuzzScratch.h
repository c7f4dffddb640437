// What every fuzz target and corpus replay shares. Before main, the process gets a scratch folder
// of its own in the temporary folder, removed when the process exits: the library's root folder
// (KELVORA_ROOT) lies inside it, so nothing the library does touches the machine, and the log is
// off, so that millions of inputs write no lines.
#pragma once

#include <set>
#include <string>

namespace FuzzScratch {

// The scratch folder, a real path without links; it holds "root" and whatever a target makes.
const std::string& folder();
// A new empty folder inside the scratch folder, for a target that unpacks there.
std::string makeFolder(const std::string& name);
// The names in a folder, "." and ".." left out; aborts when it cannot be read.
std::set<std::string> entriesOf(const std::string& folder);

}  // namespace FuzzScratch
