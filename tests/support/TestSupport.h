// Helpers shared by the tests.
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

// GoogleTest shows texts in its failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// ... and values (alone or inside a QVariantMap or QVariantList) as their type and description.
void PrintTo(const QVariant& value, std::ostream* out);

namespace TestSupport {

// The root folder made for the whole test run.
QString runRoot();
void setRunRoot(const QString& path);

// A time limit of a test, stretched under a sanitizer (KELVORA_TEST_TIME_SCALE, set by
// scripts/sanitize), which slows everything down.
int scaledMs(int ms);

// Turns the main thread's event loop until the predicate holds or the time (scaled) runs out.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000);

// Runs the function on a thread of its own and waits for it to end (the main thread's event loop
// does not turn meanwhile).
void onWorkerThread(const std::function<void()>& function);

// A loopback TCP port that nothing listens on.
int closedLoopbackPort();

// Writes bytes to a file, creating its parent folders; false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// Removes a folder's tree bottom-up, names that are not UTF-8 included (QTemporaryDir leaves
// those behind), never following a link.
void removeTree(const QString& path);

// A fresh root folder for one test: every path FolderPaths gives lies under it while the object
// lives; the run's root comes back afterwards, and the folder goes with all it holds.
class ScopedRoot {
public:
    ScopedRoot();
    ~ScopedRoot();
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

    const QString& path() const { return path_; }
    // The path of an absolute system path under this root ("/etc/x" -> "<root>/etc/x").
    QString under(const QString& absolutePath) const;

private:
    QTemporaryDir dir_;
    QString path_;
};

// The local time zone of one test: every local time is read and written in the named zone (an
// IANA name such as "America/New_York") while the object lives; the zone before comes back
// afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const QByteArray& ianaId);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<QTimeZone> previous_;
};

// The folder that holds the sources and the build (for test fixtures and helper programs).
QString sourceDir();
QString binaryDir();

}  // namespace TestSupport
