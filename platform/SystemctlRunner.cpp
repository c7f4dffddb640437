/*
 * Runs one systemctl command line at a time and turns its outcome into true or an error text. A
 * run first checks that this machine is the one to act on, then picks the program, starts it with
 * only standard error kept, and blocks the calling thread until it ends or is killed. The runner
 * holds no state between runs.
 */
#include "platform/SystemctlRunner.h"

#include <QProcess>
#include <sys/stat.h>

#include "foundation/FolderPaths.h"

namespace {

// A systemctl line given --no-block returns at once; daemon-reload waits for the manager.
constexpr int kTimeoutMs = 60000;
// What of its standard error a failure describes.
constexpr qsizetype kMaxErrorText = 2000;

class MachineSystemctlRunner : public SystemctlRunner {
public:
    bool acts() const override {
        struct stat st {};
        return FolderPaths::rootFolder() == QLatin1String("/") && ::lstat("/run/systemd/system", &st) == 0 &&
               S_ISDIR(st.st_mode);
    }

    bool run(const QStringList& arguments, QString* error) override {
        // Where nothing may be run the line counts as done, so callers need no case of their own.
        if (!acts()) return true;
        struct stat st {};
        const QString program = ::stat("/usr/bin/systemctl", &st) == 0 ? QStringLiteral("/usr/bin/systemctl")
                                                                       : QStringLiteral("/bin/systemctl");
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        if (!process.waitForStarted(kTimeoutMs)) {
            if (error) *error = QStringLiteral("systemctl did not start: %1").arg(process.errorString());
            return false;
        }
        if (!process.waitForFinished(kTimeoutMs)) {
            // The wait after the kill collects the ended child before the QProcess is destroyed.
            process.kill();
            process.waitForFinished(kTimeoutMs);
            if (error) *error = QStringLiteral("systemctl did not end in time");
            return false;
        }
        // The exit code has a meaning only after a normal exit; a crash is a failure whatever it
        // says.
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return true;
        if (error) {
            const QString text = QString::fromUtf8(process.readAllStandardError().left(kMaxErrorText)).trimmed();
            *error = text.isEmpty() ? QStringLiteral("systemctl ended with status %1").arg(process.exitCode()) : text;
        }
        return false;
    }
};

}  // namespace

std::shared_ptr<SystemctlRunner> SystemctlRunner::system() { return std::make_shared<MachineSystemctlRunner>(); }
