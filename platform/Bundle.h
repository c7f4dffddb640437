// A bundle folder ("X.app", "X.plugin"): "Contents/Info.plist" and the executable it names in
// "Contents/MacOS". The main bundle is the running program, described by the build's values.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

class Bundle {
public:
    // Nothing is read until asked: the Info.plist of a bundle that is about to be validated is
    // parsed only when a caller wants its values. Copies share what was read.
    explicit Bundle(const QString& path);

    // The running program: its folder and executable, and the values the build fixed (short
    // version a.b.c, version a.b.c.d, identifier, display name).
    static const Bundle& mainBundle();

    const QString& bundlePath() const;
    // "Contents/Info.plist" under the bundle folder.
    QString infoPlistPath() const;

    // The Info.plist dictionary (XML or binary), read once; empty when it cannot be read or is
    // not a dictionary.
    QVariantMap infoDictionary() const;
    bool hasInfoDictionary() const;
    QVariant objectForInfoDictionaryKey(const QString& key) const;
    // The value of a key when it is a text; nil otherwise.
    std::optional<QString> stringForInfoDictionaryKey(const QString& key) const;

    std::optional<QString> bundleIdentifier() const;       // "CFBundleIdentifier"
    std::optional<QString> shortVersionString() const;     // "CFBundleShortVersionString"
    std::optional<QString> displayName() const;            // "CFBundleDisplayName"

    // "Contents/MacOS/<CFBundleExecutable>"; "" when the Info.plist names none, or names
    // something other than a plain file name (a name with "/" would lead out of the folder).
    QString executablePath() const;

private:
    struct Data;
    explicit Bundle(std::shared_ptr<Data> data);
    std::shared_ptr<Data> d_;
};
