/*
 * Decides from the path alone whether a process is an application, and reads the bundle for name
 * and identifier only after that. The start time is kept beside the pid and handed back with it on
 * termination, because a pid by itself can be reused by a later process.
 */
#include "inventory/RunningApplication.h"

#include <QStringList>

#include "platform/Bundle.h"
#include "platform/ProcessTable.h"

std::optional<RunningApplication> RunningApplication::fromProcess(pid_t pid, quint64 startTime,
                                                                  const QString& executablePath) {
    // ".../<X>.app/Contents/MacOS/<name>": the last four parts of an absolute path.
    const QStringList parts = executablePath.split(QLatin1Char('/'));
    const qsizetype count = parts.size();
    // "/A.app/Contents/MacOS/a" splits into five parts, the first one empty because of the leading
    // slash; a shorter path cannot hold the pattern.
    if (count < 5 || !executablePath.startsWith(QLatin1Char('/'))) return std::nullopt;
    const QString& folder = parts[count - 4];
    // The size test below refuses a folder named just ".app", which would leave an empty fallback
    // name.
    if (parts[count - 1].isEmpty() || parts[count - 2] != QLatin1String("MacOS") ||
        parts[count - 3] != QLatin1String("Contents") || !folder.endsWith(QLatin1String(".app")) ||
        folder.size() == 4)
        return std::nullopt;

    RunningApplication application;
    application.processIdentifier_ = pid;
    application.startTime_ = startTime;
    application.executablePath_ = executablePath;
    application.bundlePath_ = parts.mid(0, count - 3).join(QLatin1Char('/'));
    const Bundle bundle(application.bundlePath_);
    application.bundleIdentifier_ = bundle.bundleIdentifier();
    std::optional<QString> name = bundle.displayName();
    if (!name || name->isEmpty()) name = bundle.stringForInfoDictionaryKey(QStringLiteral("CFBundleName"));
    application.localizedName_ = name && !name->isEmpty() ? *name : folder.chopped(4);
    return application;
}

bool RunningApplication::terminate() const { return ProcessTable::current().terminate(processIdentifier_, startTime_); }
