#include <gtest/gtest.h>

#include "foundation/PathCodec.h"

TEST(PathCodec, EveryByteRunComesBackUnchanged) {
    const QByteArray cases[] = {
        QByteArray(""),
        QByteArray("/home/bob/good.txt"),
        QByteArray("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),  // two, three and four byte forms
        QByteArray("bad\xFF\xFE"),                                   // never UTF-8
        QByteArray("\xC3"),                                          // cut sequence at the end
        QByteArray("\xC0\xAF"),                                      // overlong "/"
        QByteArray("\xED\xA0\x80"),                                  // an encoded surrogate
        QByteArray("\xF4\x90\x80\x80"),                              // above U+10FFFF
        QByteArray("\xE2\x82x"),                                     // sequence broken by ASCII
        QByteArray("\xED\xB2\x80"),                                  // the UTF-8 of U+DC80 itself
    };
    for (const QByteArray& bytes : cases) {
        EXPECT_EQ(PathCodec::encode(PathCodec::decode(bytes)), bytes) << bytes.toHex().constData();
    }
    QByteArray all;
    for (int b = 1; b < 256; ++b) all.append(char(b));
    EXPECT_EQ(PathCodec::encode(PathCodec::decode(all)), all);
}

TEST(PathCodec, ValidUtf8IsPlainTextAndRawBytesShowAsReplacement) {
    const QString good = PathCodec::decode("caf\xC3\xA9");
    EXPECT_EQ(good, QString::fromUtf8("caf\xC3\xA9"));
    EXPECT_FALSE(PathCodec::holdsRawBytes(good));
    EXPECT_EQ(PathCodec::display(good), good);

    const QString bad = PathCodec::decode("a\xFF" "b");
    EXPECT_TRUE(PathCodec::holdsRawBytes(bad));
    ASSERT_EQ(bad.size(), 3);
    EXPECT_EQ(bad.at(1).unicode(), 0xDCFF);
    EXPECT_EQ(PathCodec::display(bad), QString::fromUtf8("a\xEF\xBF\xBD" "b"));

    // A text made by hand with a lone surrogate that no name holds is written as U+FFFD.
    const QString stray = QString(QChar(0xD800)) + QLatin1String("x");
    EXPECT_EQ(PathCodec::encode(stray), QByteArray("\xEF\xBF\xBDx"));
    EXPECT_EQ(PathCodec::encode(QString::fromUtf8("\xF0\x9F\x98\x80")), QByteArray("\xF0\x9F\x98\x80"));
}
