/*
 * Parses version texts and orders them. parse cuts from the right, first the build part, then the
 * pre-release part, then the dotted numbers, and gives up at the first piece that breaks the
 * rules. compare goes through the numbers and then the pre-release parts, and precedes parses both
 * texts before comparing them. Numbers stay digit strings throughout, so no integer type limits
 * their length.
 */
#include "foundation/SemanticVersion.h"

#include <QStringList>

namespace {

// ASCII digits only, unlike QChar::isDigit, which accepts digits of other scripts; compareDigits
// relies on this when it orders digits by character.
bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool isIdentifierChar(QChar c) {
    return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           c == QLatin1Char('-');
}

// A number: digits, no leading zero but for "0" itself.
bool isNumber(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (!isDigit(c)) return false;
    return text.size() == 1 || text.front() != QLatin1Char('0');
}

// Dot-separated identifiers, none of them empty.
bool isIdentifierList(const QString& text) {
    if (text.isEmpty()) return false;
    // split keeps empty pieces, so "a..b" and "a." each yield an empty identifier and are refused.
    for (const QString& identifier : text.split(QLatin1Char('.'))) {
        if (identifier.isEmpty()) return false;
        for (const QChar c : identifier)
            if (!isIdentifierChar(c)) return false;
    }
    return true;
}

// Two runs of digits by value, whatever their leading zeros and length.
int compareDigits(QStringView first, QStringView second) {
    while (first.size() > 1 && first.front() == QLatin1Char('0')) first = first.mid(1);
    while (second.size() > 1 && second.front() == QLatin1Char('0')) second = second.mid(1);
    // With leading zeros gone, the longer run is the larger number, and at equal length character
    // order is number order: 9 comes before 10 by length, 19 before 21 by text. One last zero is
    // kept, so "000" equals "0".
    if (first.size() != second.size()) return first.size() < second.size() ? -1 : 1;
    return first.compare(second);
}

int sign(int value) { return (value > 0) - (value < 0); }

// Texts without regard to case, each run of digits taken as one number.
int compareNatural(const QString& first, const QString& second) {
    qsizetype i = 0, j = 0;
    while (i < first.size() && j < second.size()) {
        if (isDigit(first[i]) && isDigit(second[j])) {
            qsizetype endI = i, endJ = j;
            while (endI < first.size() && isDigit(first[endI])) ++endI;
            while (endJ < second.size() && isDigit(second[endJ])) ++endJ;
            // Whole runs are compared at once: "beta2" and "beta10" match up to the digits, then 2
            // against 10 gives -1. Runs of equal value are skipped even when their lengths differ,
            // so "rc01" equals "rc1".
            const int byValue = compareDigits(QStringView(first).mid(i, endI - i), QStringView(second).mid(j, endJ - j));
            if (byValue != 0) return sign(byValue);
            i = endI;
            j = endJ;
            continue;
        }
        const char16_t a = first[i].toLower().unicode();
        const char16_t b = second[j].toLower().unicode();
        if (a != b) return a < b ? -1 : 1;
        ++i;
        ++j;
    }
    // All compared parts were equal, so the text with something left follows: "rc" comes before
    // "rc.1".
    if (i < first.size()) return 1;
    if (j < second.size()) return -1;
    return 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(const QString& text) {
    SemanticVersion version;
    QString rest = text;
    // The build part is cut first because it may contain "-" itself: 1.0.0+a-b has the build part
    // "a-b" and no pre-release part.
    const qsizetype plus = rest.indexOf(QLatin1Char('+'));
    bool suffixed = false;
    if (plus >= 0) {
        version.build_ = rest.mid(plus + 1);
        if (!isIdentifierList(version.build_)) return std::nullopt;
        rest.truncate(plus);
        suffixed = true;
    }
    // The first "-" is the border, so 1.2.3-rc-1 has the pre-release part "rc-1".
    const qsizetype minus = rest.indexOf(QLatin1Char('-'));
    if (minus >= 0) {
        version.preRelease_ = rest.mid(minus + 1);
        if (!isIdentifierList(version.preRelease_)) return std::nullopt;
        rest.truncate(minus);
        suffixed = true;
    }
    const QStringList numbers = rest.split(QLatin1Char('.'));
    // MAJOR and MAJOR.MINOR stand alone; only the full form takes a suffix.
    if (numbers.size() > 3 || (suffixed && numbers.size() != 3)) return std::nullopt;
    for (const QString& number : numbers)
        if (!isNumber(number)) return std::nullopt;
    // split returns at least one piece, and an empty one has failed isNumber above, so numbers[0]
    // exists.
    version.major_ = numbers[0];
    version.minor_ = numbers.size() > 1 ? numbers[1] : QStringLiteral("0");
    version.patch_ = numbers.size() > 2 ? numbers[2] : QStringLiteral("0");
    return version;
}

bool SemanticVersion::precedes(const QString& installed, const QString& offered) {
    const std::optional<SemanticVersion> first = parse(installed);
    const std::optional<SemanticVersion> second = parse(offered);
    return first && second && *first < *second;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
    for (const auto& [mine, theirs] : {std::pair{&major_, &other.major_}, std::pair{&minor_, &other.minor_},
                                       std::pair{&patch_, &other.patch_}}) {
        const int byValue = compareDigits(*mine, *theirs);
        if (byValue != 0) return sign(byValue);
    }
    // parse refuses an empty pre-release part after "-", so an empty string here means that the
    // version has none: 1.0.0-rc comes before 1.0.0.
    if (preRelease_.isEmpty() != other.preRelease_.isEmpty()) return preRelease_.isEmpty() ? 1 : -1;
    return compareNatural(preRelease_, other.preRelease_);
}
