/*
 * Sets up the scratch folder before main and gives targets helpers to use it. Set-up, helpers and
 * exit handler share one stored path, and a failed step of the set-up aborts the process.
 */
#include "FuzzScratch.h"

#include <QByteArray>
#include <QDir>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include "foundation/SystemLogger.h"

namespace {

// A function-local static is built on first use, so the constructor function below can't meet it
// unbuilt.
std::string& scratch() {
    static std::string path;
    return path;
}

// FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
// removes links without following them.
void removeScratch() {
    if (scratch().empty()) return;
    ::nftw(scratch().c_str(), [](const char* item, const struct stat*, int, struct FTW*) { return ::remove(item); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// Runs before main (the libFuzzer driver's or the replay's), after libkelvora's own set-up.
__attribute__((constructor)) void setUpScratch() {
    std::string made = QDir::tempPath().toStdString() + "/kelvora-fuzz-XXXXXX";
    if (!::mkdtemp(made.data())) std::abort();
    char resolved[PATH_MAX];
    if (!::realpath(made.c_str(), resolved)) std::abort();
    scratch() = resolved;
    // Registered after the first use of scratch(), so at exit it runs before that string is
    // destroyed.
    std::atexit(removeScratch);
    // Every absolute path of the library resolves under this root from its first use on.
    const std::string root = scratch() + "/root";
    if (::mkdir(root.c_str(), 0700) != 0 || ::setenv("KELVORA_ROOT", root.c_str(), 1) != 0) std::abort();
    SystemLogger::instance().setEnable(false);
}

}  // namespace

namespace FuzzScratch {

const std::string& folder() { return scratch(); }

// A name can be used once per process: mkdir fails on an existing folder, and that aborts.
std::string makeFolder(const std::string& name) {
    const std::string path = scratch() + "/" + name;
    if (::mkdir(path.c_str(), 0700) != 0) std::abort();
    return path;
}

std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) std::abort();
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    ::closedir(dir);
    return names;
}

}  // namespace FuzzScratch
