#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QVariantHash>

#include "foundation/Redaction.h"
#include "support/TestSupport.h"

TEST(Redaction, TokenValuesAtEveryDepthOfADictionary) {
    const QVariantMap settings = {
        {"accountToken", "acc-1"},
        {"AUTHTOKEN", "auth-1"},
        {"tokenType", "bearer"},
        {"count", qint64(3)},
        {"nested",
         QVariantMap{{"refresh_token", QVariantMap{{"token", "r-1"}, {"expiration", "2030"}}},
                     {"headers", QVariantHash{{"authorization", "Bearer a-1"}, {"Accept", "*/*"}}},
                     {"list", QVariantList{QVariantMap{{"Token", qint64(42)}, {"name", "n"}}, "token"}}}},
    };
    const QVariantMap expected = {
        {"accountToken", "xxxxxx"},
        {"AUTHTOKEN", "xxxxxx"},
        {"tokenType", "bearer"},
        {"count", qint64(3)},
        {"nested",
         QVariantMap{{"refresh_token", "xxxxxx"},
                     {"headers", QVariantHash{{"authorization", "xxxxxx"}, {"Accept", "*/*"}}},
                     {"list", QVariantList{QVariantMap{{"Token", "xxxxxx"}, {"name", "n"}}, "token"}}}},
    };
    EXPECT_EQ(Redaction::redactDictionary(settings), expected);
    EXPECT_EQ(settings.value("accountToken"), "acc-1") << "the original is left as it was";
}

TEST(Redaction, JsonTextIsRedactedOtherTextLeftAlone) {
    const struct {
        const char* name;
        QString text;
        QString expected;
    } cases[] = {
        {"nested object", R"({"auth_token": {"token": "t", "expiration": 1}, "machine": {"account_token": "a"}})",
         R"({"auth_token":"xxxxxx","machine":{"account_token":"xxxxxx"}})"},
        {"array of objects", R"([{"refreshToken":"r"},{"id":1}])", R"([{"refreshToken":"xxxxxx"},{"id":1}])"},
        {"JSON without tokens keeps its spacing", R"({ "id" : 1 })", R"({ "id" : 1 })"},
        {"not JSON", "refresh_token=abc", "refresh_token=abc"},
        {"broken JSON", R"({"token": "abc")", R"({"token": "abc")"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Redaction::redactText(c.text), c.expected) << c.name;
}

TEST(Redaction, AUrlLosesItsUserInformationAndAnyOtherTextStaysAsTyped) {
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {"https://user:secret@console.example:8443/base/?a=b", "https://console.example:8443/base/?a=b"},
        {"https://token@console.example/", "https://console.example/"},
        {"https://console.example/a=b", "https://console.example/a=b"},
        {"console.example", "console.example"},
        {"HTTPS://Console.Example/%7e", "HTTPS://Console.Example/%7e"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Redaction::redactURLText(c.text), c.expected) << c.text.toStdString();
}
