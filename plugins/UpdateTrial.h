// What the roll-back of an update does alike for the daemon's executable and the user agent's
// bundle: the record of the version on trial and of the version refused after a roll-back, and the
// place where the install keeps the item it replaces (".<name>.previous" in the installed item's
// folder, so that putting it back is a rename).
//
// The record (a plain state file in the Data folder, one per package) is written whole and
// atomically. A refused version is listed in the agent information as a failed update, and not
// installed again until the update service offers another version.
//
// Main thread.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

class UpdateTrial {
public:
    // Where the install keeps the item it replaces.
    QString keptPath() const;

    // The update that was rolled back, while its version is refused.
    struct Refusal {
        QString version;          // the update's version
        QString restoredVersion;  // the version that runs again
    };
    std::optional<Refusal> refusal() const;
    // The refused update as the agent-information document lists it: "package" the package's
    // name, "semver" its version and "installed" NO; empty while none is refused.
    QVariantList failedUpdates() const;
    // Whether an offer of the version is refused; an offer of another version ends the refusal.
    bool refusesOffer(const QString& version);

protected:
    // The trial of the item at the path, recorded in the Data folder's file of that name; the
    // package's name as the update service knows it; the prefix of the record's error lines.
    UpdateTrial(QString installed, QString recordFileName, QString package, QString logPrefix);

    // The new item is in place: its starts are counted from now, against the version it replaced.
    // The fields in `more` join the trial's record.
    void recordTrial(const QString& version, const QString& previousVersion, const QVariantMap& more = {});

    const QString& installed() const { return installed_; }
    // Makes the renames in the installed item's folder durable.
    void syncFolder() const;
    QVariantMap read() const;
    // The empty record removes the file.
    bool write(const QVariantMap& record);
    // The record once the trial's version is refused: the roll-back is done.
    static QVariantMap refusedRecord(const QVariantMap& trial, const QVariantMap& more = {});

    static const QString kTrial;
    static const QString kRefused;
    static const QString kVersion;
    static const QString kPreviousVersion;
    static const QString kFailedStarts;

private:
    const QString installed_;
    const QString recordFileName_;
    const QString package_;
    const QString logPrefix_;
};
