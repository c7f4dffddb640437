// The policy the console assigned to the machine: the policy document's JSON text, stored in
// "policy.dat" in the Data folder and handed to plugins unchanged, and the values derived from it
// (the enabled plugin package names and each package's policy object, the update-check interval,
// the user agent's permissions, the policy's name and etag).
//
// Threads. The controller parses, sets and saves on the main thread; the plugin manager and the
// plugins read from others. The derived values form one immutable snapshot that a parse builds
// whole and swaps in under the store's lock, and only when the document was read without fault:
// a reader sees the values of one document, never a half-built list. Getters copy out of the
// snapshot of that moment; values() hands out the snapshot itself for readings that must agree.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

#include "policy/PackageInfo.h"

class PolicyFile {
public:
    static constexpr double kDefaultUpdateInterval = 86400;

    // What one policy document gives.
    struct Values {
        bool showTrayIcon = false;
        bool allowRunThreatScan = false;
        bool displayRTPNotifications = false;
        std::optional<QString> policyName;
        std::optional<QString> policyETAG;
        std::optional<QString> status;
        std::optional<QString> schemaVersion;
        // The enabled packages that have entries for this system, in document order.
        std::optional<QList<PackageInfo>> packages;
        std::optional<QString> updateSchedule;
        double updateInterval = kDefaultUpdateInterval;
        // The package names of those entries, in document order (a name twice when listed twice).
        std::optional<QStringList> plugins;
    };

    // The shared store, made and loaded at first use and never destroyed.
    static PolicyFile& instance();
    // A store of its own over the folder's "policy.dat" ("": the Data folder); loads it.
    explicit PolicyFile(const QString& dataFolder = QString());
    PolicyFile(const PolicyFile&) = delete;
    PolicyFile& operator=(const PolicyFile&) = delete;

    // The Data folder's "policy.dat", making the folder when it is missing.
    static QString policyFilePath();
    QString filePath() const;

    double defaultUpdateInterval() const { return kDefaultUpdateInterval; }

    // Reads the stored policy: true when it was parsed. Before reading, the interval is 86400 and
    // there is no policy text; a missing, unreadable, empty or undecryptable file, or a text that
    // does not parse, leaves it so.
    bool load();
    // Writes the policy text, or removes the file when the text is absent or empty.
    void save();
    // Empties the policy text and saves; the derived values stay.
    void reset();

    // Parses a JSON text holding the document and hands it to parsePolicyJSONDictionary.
    bool parsePolicyJSON(const QString& text);
    // Derives every value from the document; false, with every value as it was, for no document
    // or one holding a value of the wrong kind. Leaves the policy text alone.
    bool parsePolicyJSONDictionary(const std::optional<QVariantMap>& document);
    // Sets the interval from the update schedule.
    void updateScheduleInterval();
    // The interval an update schedule gives: 60, 3600 or 86400 s times the rule's interval for a
    // MINUTELY, HOURLY or DAILY rule; 86400 s for anything else.
    static double updateIntervalForSchedule(const std::optional<QString>& schedule);

    bool isPluginEnabled(const QString& packageName) const;
    std::optional<QStringList> getPlugins() const { return plugins(); }
    // The policy object of the last package with an entry for this system of that package name.
    std::optional<QVariantMap> policyForPluginPackageName(const QString& packageName) const;

    // Sets the policy text to the dictionary's compact JSON ("" when it has none).
    void setPolicyJSONDictionary(const QVariantMap& dictionary);
    static QString policyJSONStringFromDictionary(const QVariantMap& dictionary);

    // The values of one document, taken together.
    std::shared_ptr<const Values> values() const;
    bool showTrayIcon() const { return values()->showTrayIcon; }
    bool allowRunThreatScan() const { return values()->allowRunThreatScan; }
    bool displayRTPNotifications() const { return values()->displayRTPNotifications; }
    std::optional<QString> policyName() const { return values()->policyName; }
    std::optional<QString> policyETAG() const { return values()->policyETAG; }
    std::optional<QString> status() const { return values()->status; }
    std::optional<QString> schemaVersion() const { return values()->schemaVersion; }
    std::optional<QList<PackageInfo>> packages() const { return values()->packages; }
    std::optional<QString> updateSchedule() const { return values()->updateSchedule; }
    double updateInterval() const { return values()->updateInterval; }
    std::optional<QStringList> plugins() const { return values()->plugins; }
    void setUpdateSchedule(const std::optional<QString>& schedule);

    std::optional<QString> policyJSON() const;
    void setPolicyJSON(const std::optional<QString>& text);

private:
    void setValues(std::shared_ptr<const Values> values);

    const QString dataFolder_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Values> values_;
    std::optional<QString> policyJSON_;
    // Saves reach the file in the order they were made.
    std::mutex saveMutex_;
};
