/*
 * Pins the code and message that each ready-made CommandCompletion carries, and checks that a
 * record belongs to the caller who asked for it. The last test holds the message lookup to an
 * empty, non-null text for ordinary and extreme codes.
 */
#include <gtest/gtest.h>

#include "agent/shared/CommandCompletion.h"
#include "agent/shared/ErrorCodes.h"

TEST(CommandCompletion, ReadyMadeRecords) {
    const struct {
        const char* name;
        std::shared_ptr<CommandCompletion> completion;
        int32_t code;
        std::optional<QString> message;
    } cases[] = {
        {"success", CommandCompletion::success(), 0, std::nullopt},
        {"busy", CommandCompletion::busy(), -2, QString("Plugin busy.  Please try again later.")},
        {"unknown", CommandCompletion::unknown(), -1, QString("Unknown command.")},
        {"two errors", CommandCompletion::errors({"a", "b"}), -1, QString("a\r\nb\r\n")},
        {"no errors", CommandCompletion::errors({}), -1, QString("")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.completion->errorCode(), c.code) << c.name;
        EXPECT_EQ(c.completion->message(), c.message) << c.name;
    }
    // QString counts a null and an empty string as equal, so the "no errors" row would also pass
    // with a null message. This line tells the two apart.
    EXPECT_FALSE(CommandCompletion::errors({})->message()->isNull());
    EXPECT_EQ(CommandCompletion().errorCode(), 0);
    EXPECT_EQ(CommandCompletion().message(), std::nullopt);
}

TEST(CommandCompletion, EachCallMakesANewRecord) {
    const auto first = CommandCompletion::busy();
    const auto second = CommandCompletion::busy();
    EXPECT_NE(first.get(), second.get());
    // Changing one record and reading the other would expose a single instance shared between
    // calls.
    first->setMessage(QString("changed"));
    first->setErrorCode(5);
    EXPECT_EQ(second->message(), QString("Plugin busy.  Please try again later."));
    EXPECT_EQ(second->errorCode(), -2);
}

TEST(ErrorCodes, NoCodeHasAMessage) {
    for (int32_t code : {0, -1, -2, 1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(ErrorCodes::messageForErrorCode(code), QString("")) << code;
        EXPECT_FALSE(ErrorCodes::messageForErrorCode(code).isNull()) << code;
    }
}
