// Package versions of the update service: MAJOR.MINOR.PATCH with an optional pre-release part
// ("-" and dot-separated identifiers of letters, digits and "-") and an optional build part ("+"
// and the same kind of identifiers), or MAJOR alone, or MAJOR.MINOR (the missing parts count as
// 0). Numbers are decimal digits without a leading zero; any other text does not parse.
//
// Order: major, minor, patch by value; then a version with a pre-release part before the same
// version without one; two pre-release parts as whole texts without regard to case, each run of
// digits by its value. The build part plays no part.
#pragma once

#include <QString>
#include <optional>

class SemanticVersion {
public:
    // The version of the text; nothing when it does not parse.
    static std::optional<SemanticVersion> parse(const QString& text);

    // Whether `installed` comes before `offered`; false when either does not parse, so that an
    // unreadable version never counts as older or newer.
    static bool precedes(const QString& installed, const QString& offered);

    // Below 0, 0 or above 0 as this version comes before, equals or follows the other.
    int compare(const SemanticVersion& other) const;
    bool operator<(const SemanticVersion& other) const { return compare(other) < 0; }
    bool operator==(const SemanticVersion& other) const { return compare(other) == 0; }

    // The numbers as their digits (any length), the parts without their "-" and "+".
    const QString& major() const { return major_; }
    const QString& minor() const { return minor_; }
    const QString& patch() const { return patch_; }
    const QString& preRelease() const { return preRelease_; }
    const QString& build() const { return build_; }

private:
    QString major_, minor_, patch_;
    QString preRelease_;
    QString build_;
};
