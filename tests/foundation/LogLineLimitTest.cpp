// The budget of log lines per source, on a manual clock, and the filter that holds the lines of a
// scope to it.
#include <gtest/gtest.h>

#include <QList>
#include <QPair>

#include "foundation/LogLineLimit.h"
#include "foundation/ManualClock.h"
#include "support/LogCapture.h"
#include "support/ScopedLogLevel.h"

namespace {

struct Limited {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QList<QPair<qint64, int>> countLines;
    std::shared_ptr<LogLineLimit> limit = std::make_shared<LogLineLimit>(
        clock, 3, 10, [this](qint64 key, int leftOut) { countLines.append({key, leftOut}); });

    // How many of `lines` lines of the key the limit lets through now.
    int admitted(qint64 key, int lines) {
        int count = 0;
        for (int i = 0; i < lines; ++i) count += limit->admit(key);
        return count;
    }
};

}  // namespace

TEST(LogLineLimit, EachSourceHasItsBudgetPerSpanAndTheRestIsCounted) {
    Limited l;
    EXPECT_EQ(l.admitted(7, 10), 3);
    // Another source is not held by the first one's lines.
    EXPECT_EQ(l.admitted(8, 2), 2);
    l.clock->advance(9.9);
    EXPECT_EQ(l.admitted(7, 5), 0);
    EXPECT_TRUE(l.countLines.isEmpty());

    // The span's end counts what it left out; that line is the first of the next span.
    l.clock->advance(0.1);
    EXPECT_EQ(l.countLines, (QList<QPair<qint64, int>>{{7, 12}}));
    EXPECT_EQ(l.admitted(7, 5), 2);
    // A span that left nothing out ends quietly, and the next line opens a new one.
    l.clock->advance(10);
    EXPECT_EQ(l.countLines, (QList<QPair<qint64, int>>{{7, 12}, {7, 3}}));
    l.clock->advance(10);
    EXPECT_EQ(l.countLines.size(), 2);
    EXPECT_TRUE(l.clock->timerDelays().isEmpty());
    EXPECT_EQ(l.admitted(7, 4), 3);

    // A flush says what the spans running have left out, and closes them.
    EXPECT_EQ(l.admitted(8, 5), 3);
    l.limit->flush();
    EXPECT_EQ(l.countLines.size(), 4);
    EXPECT_TRUE(l.countLines.contains({7, 1}));
    EXPECT_TRUE(l.countLines.contains({8, 2}));
    EXPECT_TRUE(l.clock->timerDelays().isEmpty());
    EXPECT_EQ(l.admitted(7, 1), 1);
}

TEST(LogLineLimit, TheLinesOfAScopeAreCutAndHeldToTheBudget) {
    TestSupport::ScopedLogLevel info(LogLevelInfo);
    TestSupport::LogCapture log;
    Limited l;
    SystemLogger& logger = SystemLogger::instance();
    const QString longText(5000, QLatin1Char('x'));
    {
        const SystemLogger::LineFilterScope peer(l.limit->filterFor(42));
        for (int i = 0; i < 10; ++i) logger.info(QStringLiteral("peer %1 %2"), i, longText);
        // An inner scope decides while it lives; none lets everything through.
        {
            const SystemLogger::LineFilterScope unfiltered(nullptr);
            logger.info(QStringLiteral("own line"));
        }
        logger.info(QStringLiteral("peer again"));
        // The count line is written whatever scope the flush runs in.
        l.limit->flush();
    }
    logger.info(QStringLiteral("after the scope %1"), longText);

    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].startsWith(QStringLiteral("INFO    peer %1 xxx").arg(i)));
        EXPECT_EQ(lines[i], LogLineLimit::cutLine(QStringLiteral("INFO    peer %1 ").arg(i) + longText));
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("x [3991 more characters not written]"))) << lines[i].right(60).toStdString();
    }
    EXPECT_EQ(lines[3], "INFO    own line");
    EXPECT_EQ(lines[4], QStringLiteral("INFO    after the scope ") + longText);
    EXPECT_EQ(l.countLines, (QList<QPair<qint64, int>>{{42, 8}}));
}

// The lines of an outcome scope go through a budget of their own: a source that spent its budget
// on other lines still has its outcomes written, and a flood of outcomes is held all the same.
TEST(LogLineLimit, OutcomeLinesHaveABudgetOfTheirOwn) {
    TestSupport::ScopedLogLevel info(LogLevelInfo);
    TestSupport::LogCapture log;
    Limited l;
    Limited outcomes;
    SystemLogger& logger = SystemLogger::instance();
    const QString longText(5000, QLatin1Char('x'));
    {
        const SystemLogger::LineFilterScope peer(l.limit->filterFor(42, outcomes.limit));
        for (int i = 0; i < 10; ++i) logger.info(QStringLiteral("request %1"), i);
        for (int i = 0; i < 5; ++i) {
            const SystemLogger::OutcomeScope outcome;
            logger.info(QStringLiteral("outcome %1 %2"), i, longText);
        }
        logger.info(QStringLiteral("request after the outcomes"));
    }
    // Without a budget of outcomes, an outcome is held to the source's only budget.
    {
        const SystemLogger::LineFilterScope peer(l.limit->filterFor(43));
        for (int i = 0; i < 4; ++i) {
            const SystemLogger::OutcomeScope outcome;
            logger.info(QStringLiteral("lone outcome %1"), i);
        }
    }
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 9) << lines.join('\n').toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i], QStringLiteral("INFO    request %1").arg(i));
        EXPECT_EQ(lines[3 + i], LogLineLimit::cutLine(QStringLiteral("INFO    outcome %1 ").arg(i) + longText));
        EXPECT_EQ(lines[6 + i], QStringLiteral("INFO    lone outcome %1").arg(i));
    }
    l.limit->flush();
    outcomes.limit->flush();
    EXPECT_EQ(l.countLines.size(), 2);
    EXPECT_TRUE(l.countLines.contains({42, 8}));
    EXPECT_TRUE(l.countLines.contains({43, 1}));
    EXPECT_EQ(outcomes.countLines, (QList<QPair<qint64, int>>{{42, 2}}));
}

TEST(LogLineLimit, ACutKeepsAPairOfSurrogatesWhole) {
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    const QString text = QString(LogLineLimit::kMaxLineCharacters - 1, QLatin1Char('a')) + pair + QStringLiteral("tail");
    const QString cut = LogLineLimit::cutLine(text);
    EXPECT_TRUE(cut.startsWith(QString(LogLineLimit::kMaxLineCharacters - 1, QLatin1Char('a')) + QStringLiteral(" [")));
    EXPECT_EQ(QString::fromUtf8(cut.toUtf8()), cut);
    EXPECT_EQ(LogLineLimit::cutLine(QString(LogLineLimit::kMaxLineCharacters, QLatin1Char('b'))),
              QString(LogLineLimit::kMaxLineCharacters, QLatin1Char('b')));
}
