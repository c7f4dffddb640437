// Tests of log lines in order: each expected text must be contained in a line after the line
// that held the one before. A failure names the first text missing or out of order and shows
// the lines.
#pragma once

#include <QStringList>
#include <gtest/gtest.h>

namespace TestSupport {

inline ::testing::AssertionResult inOrder(const QStringList& lines, const QStringList& expected) {
    qsizetype at = 0;
    for (const QString& text : expected) {
        while (at < lines.size() && !lines.at(at).contains(text)) ++at;
        if (at == lines.size()) {
            return ::testing::AssertionFailure() << "missing or out of order: " << text.toStdString() << "\nlines:\n"
                                                 << lines.join('\n').toStdString();
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace TestSupport
