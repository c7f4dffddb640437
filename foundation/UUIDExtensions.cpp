#include "foundation/UUIDExtensions.h"

namespace {

// Whether the 8-4-4-4-12 form starts at the index.
bool uuidAt(const QString& text, qsizetype start) {
    constexpr qsizetype length = 36;
    if (text.size() - start < length) return false;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = text[start + i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool UUIDExtensions::isValidUUIDString(const QString& text) {
    // Matches are counted as a regular-expression search finds them: from the left, each match
    // starting after the one before it ends.
    int matches = 0;
    for (qsizetype i = 0; i < text.size();) {
        if (uuidAt(text, i)) {
            if (++matches > 1) return false;
            i += 36;
        } else {
            ++i;
        }
    }
    return matches == 1;
}
