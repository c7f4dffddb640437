#include "foundation/LogFormat.h"

#include <algorithm>
#include <vector>

namespace LogFormat {

namespace {

// The placeholder at `i` ("%" and one or two digits, or "%L" and one or two digits), its number
// and its length; 0 when none begins there.
bool isAsciiDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

qsizetype placeholderAt(const QString& text, qsizetype i, int& number) {
    const qsizetype n = text.size();
    if (text.at(i) != QLatin1Char('%')) return 0;
    qsizetype j = i + 1;
    if (j < n && text.at(j) == QLatin1Char('L')) ++j;
    if (j >= n || !isAsciiDigit(text.at(j))) return 0;
    number = text.at(j).unicode() - '0';
    if (++j < n && isAsciiDigit(text.at(j))) number = number * 10 + (text.at(j++).unicode() - '0');
    return j - i;
}

}  // namespace

QString substitute(const QString& formatText, const QString* texts, qsizetype count) {
    // The placeholders' numbers, lowest first: the k-th lowest takes the k-th text.
    std::vector<int> numbers;
    for (qsizetype i = 0; i < formatText.size(); ++i) {
        int number = 0;
        if (const qsizetype length = placeholderAt(formatText, i, number)) {
            numbers.push_back(number);
            i += length - 1;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (qsizetype(numbers.size()) > count) numbers.resize(size_t(count));
    if (numbers.empty()) return formatText;

    QString out;
    out.reserve(formatText.size());
    qsizetype copied = 0;
    for (qsizetype i = 0; i < formatText.size(); ++i) {
        int number = 0;
        const qsizetype length = placeholderAt(formatText, i, number);
        if (length == 0) continue;
        const auto found = std::lower_bound(numbers.begin(), numbers.end(), number);
        if (found != numbers.end() && *found == number) {
            out.append(QStringView(formatText).mid(copied, i - copied));
            out.append(texts[found - numbers.begin()]);
            copied = i + length;
        }
        i += length - 1;
    }
    out.append(QStringView(formatText).mid(copied));
    return out;
}

}  // namespace LogFormat
