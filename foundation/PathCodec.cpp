/*
 * Converts between byte strings and UTF-16 text in both directions, one sequence at a time.
 * Decoding checks each sequence strictly and holds a byte that fails as a lone low surrogate;
 * encoding undoes this. Since valid UTF-8 never yields a lone surrogate, one found in decoded text
 * stands for a held byte. The functions that scan text test for a proper pair first and step over
 * both halves.
 */
#include "foundation/PathCodec.h"

namespace PathCodec {

namespace {

constexpr char16_t kFirstHeld = 0xDC80;
constexpr char16_t kLastHeld = 0xDCFF;
constexpr char16_t kReplacement = 0xFFFD;

// Puts the top bits in the lead byte and six bits in each one after it: U+20AC gives E2 82 AC.
void appendUtf8(QByteArray& out, char32_t c) {
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when the byte there begins none; `c` gets its value.
int sequenceAt(const unsigned char* s, qsizetype n, qsizetype i, char32_t& c) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    int length;
    // The limits for the second byte only; later ones may be 0x80 to 0xBF. They are narrowed after
    // E0 and F0 to refuse overlong forms, after ED to refuse surrogates, and after F4 to stay
    // within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is refused before any byte past the end is read.
    if (i + length > n) return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char t = s[i + k];
        if (t < (k == 1 ? low : 0x80) || t > (k == 1 ? high : 0xBF)) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    return length;
}

}  // namespace

QByteArray encode(const QString& path) {
    QByteArray out;
    out.reserve(path.size());
    const QChar* s = path.constData();
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = s[i].unicode();
        if (u < 0x80) {
            out.append(char(u));
        } else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(s[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, s[i + 1].unicode()));
            ++i;
        } else if (u >= kFirstHeld && u <= kLastHeld) {
            out.append(char(u - 0xDC00));
        } else if (QChar::isSurrogate(u)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

QString decode(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        char32_t c = 0;
        const int length = sequenceAt(s, n, i, c);
        if (length == 0) {
            // Only this byte is held, and the next is examined on its own: E2 82 41 becomes
            // U+DCE2, U+DC82 and "A". The byte is at least 0x80 here, since ASCII always decodes.
            out.append(QChar(char16_t(0xDC00 + s[i])));
            ++i;
            continue;
        }
        if (c < 0x10000) {
            out.append(QChar(char16_t(c)));
        } else {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        }
        i += length;
    }
    return out;
}

QString display(const QString& path) {
    if (!holdsRawBytes(path)) return path;
    QString out = path;
    const qsizetype n = out.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = out.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && out.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (QChar::isSurrogate(u)) {
            // One unit replaces one unit, so the length and the index stay valid.
            out[i] = QChar(kReplacement);
        }
    }
    return out;
}

bool holdsRawBytes(const QString& path) {
    const QChar* s = path.constData();
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = s[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(s[i + 1].unicode())) {
            ++i;
        } else if (QChar::isSurrogate(u)) {
            return true;
        }
    }
    return false;
}

}  // namespace PathCodec
