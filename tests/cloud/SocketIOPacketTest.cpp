/*
 * Checks the text and binary forms of Socket.IO traffic at two levels. An outer engine frame is a
 * type digit followed by data, and the data of a message frame is itself a packet with its own
 * type, namespace, ack id and JSON. Tables of literal inputs are decoded and compared with
 * expected values, and well-formed ones are mostly encoded again to show that the text comes back
 * unchanged. Byte arrays inside an event take a longer path: they leave the JSON as numbered
 * placeholders and are put back from a separate attachment list.
 */
#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include "cloud/SocketIOPacket.h"
#include "support/TestSupport.h"

using namespace SocketIOPacket;

namespace {

QVariantMap placeholder(qint64 num) { return {{"_placeholder", true}, {"num", num}}; }

// Builds the expected side of a comparison. An absent `data` or `id` stays `nullopt`, which
// differs from an empty value or an id of 0, so a case has to name each part its text carries.
Packet packet(int type, std::optional<QVariant> data = std::nullopt, QString nsp = "/", std::optional<qint64> id = std::nullopt,
              int attachments = 0) {
    Packet p;
    p.type = type;
    p.nsp = nsp;
    p.id = id;
    p.data = std::move(data);
    p.attachments = attachments;
    return p;
}

}  // namespace

// The first character alone selects the type and the rest is passed on untouched:
// `42["event.policy.refresh"]` gives EngineMessage with `2["event.policy.refresh"]`, which is the
// kind of text the packet tests below decode.
TEST(SocketIOPacket, EngineFramesBothWays) {
    const struct {
        const char* frame;
        int type;
        const char* data;
    } cases[] = {
        {R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":5000})", EngineOpen,
         R"({"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":5000})"},
        {"1", EngineClose, ""},
        {"2", EnginePing, ""},
        {"3", EnginePong, ""},
        {"3probe", EnginePong, "probe"},
        {"40", EngineMessage, "0"},
        {"41", EngineMessage, "1"},
        {R"(42["event.policy.refresh"])", EngineMessage, R"(2["event.policy.refresh"])"},
        {"6", EngineNoop, ""},
    };
    for (const auto& c : cases) {
        const std::optional<EnginePacket> decoded = decodeEngineText(c.frame);
        // The lines after this dereference the optional, so a failed decode has to end the test
        // here, leaving later cases unchecked.
        ASSERT_TRUE(decoded) << c.frame;
        // The extra parentheses keep the comma inside the braces from being read by the
        // preprocessor as a separator of macro arguments.
        EXPECT_EQ(*decoded, (EnginePacket{c.type, c.data})) << c.frame;
        EXPECT_EQ(encodeEngineText(*decoded), c.frame);
    }
    for (const char* malformed : {"", "7", "9x", "x0", "-1"}) EXPECT_FALSE(decodeEngineText(malformed)) << malformed;

    // Lengths are given explicitly because the data holds a zero byte; without them QByteArray
    // would stop at it and the leading `\x00` would leave an empty array.
    EXPECT_EQ(encodeEngineBinary(QByteArray("\x00\xff", 2)), QByteArray("\x04\x00\xff", 3));
    EXPECT_EQ(decodeEngineBinary(QByteArray("\x04\x00\xff", 3)), QByteArray("\x00\xff", 2));
    // A type byte with nothing after it is a valid, empty attachment, while input without even the
    // type byte is refused.
    EXPECT_EQ(decodeEngineBinary(QByteArray("\x04", 1)), QByteArray());
    EXPECT_FALSE(decodeEngineBinary(QByteArray()));
    EXPECT_FALSE(decodeEngineBinary(QByteArray("\x05\x01", 2))) << "only messages carry attachments";
}

// Intervals end up between 100 and 600000: 1 and 99.5 rise to 100, 1e12 and 600001 drop to 600000,
// and 2500.7 loses its fraction to give 2500. Missing, zero, negative or non-numeric values are
// not clamped but replaced by the defaults, 25000 for the interval and 20000 for the timeout. A
// `sid` that is not a string reads as empty; only data that is not a complete JSON object fails
// the decode.
TEST(SocketIOPacket, OpenPacketPingSettingsAreHeldWithinBounds) {
    const struct {
        const char* data;
        std::optional<OpenParameters> expected;
    } cases[] = {
        {R"({"sid":"abc","pingInterval":300,"pingTimeout":200})", OpenParameters{"abc", 300, 200}},
        {R"({"sid":"abc"})", OpenParameters{"abc", 25000, 20000}},
        {R"({"pingInterval":0,"pingTimeout":-5})", OpenParameters{"", 25000, 20000}},
        {R"({"pingInterval":"300","pingTimeout":null,"sid":7})", OpenParameters{"", 25000, 20000}},
        {R"({"pingInterval":1,"pingTimeout":99.5})", OpenParameters{"", 100, 100}},
        {R"({"pingInterval":1e12,"pingTimeout":600001})", OpenParameters{"", 600000, 600000}},
        {R"({"pingInterval":2500.7,"pingTimeout":600000})", OpenParameters{"", 2500, 600000}},
        {"", std::nullopt},
        {"[]", std::nullopt},
        {R"("sid")", std::nullopt},
        {R"({"sid":"abc")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeOpen(c.data), c.expected) << c.data;
}

// The parts of a text come in a fixed order: type digit, attachment count with its dash, namespace
// with its comma, ack id, JSON. So `2/admin,9["e",1]` is an Event in `/admin` with id 9, and in
// `217["e"]` only the 2 is the type, leaving 17 as the id.
TEST(SocketIOPacket, PacketsBothWays) {
    const QByteArray first("\x00\x01\x02", 3);
    const QByteArray second("payload");
    const struct {
        const char* name;
        const char* text;
        Packet decoded;
    } cases[] = {
        {"connect", "0", packet(Connect)},
        {"connect with its session", R"(0{"sid":"x1"})", packet(Connect, QVariantMap{{"sid", "x1"}})},
        {"connect of a namespace", "0/admin,", packet(Connect, std::nullopt, "/admin")},
        {"disconnect", "1", packet(Disconnect)},
        {"event", R"(2["command.threat.scan","{\"uuid\":\"J1\"}"])",
         packet(Event, QVariantList{"command.threat.scan", R"({"uuid":"J1"})"})},
        {"event with every kind of item", R"(2["e",{"a":[1,2.5,true,null]},"t",-3])",
         packet(Event, QVariantList{"e", QVariantMap{{"a", QVariantList{qint64(1), 2.5, true, QVariant::fromValue(nullptr)}}}, "t",
                                    qint64(-3)})},
        {"event asking for an acknowledgement", R"(217["e"])", packet(Event, QVariantList{"e"}, "/", 17)},
        {"event of a namespace with an ack id", R"(2/admin,9["e",1])", packet(Event, QVariantList{"e", qint64(1)}, "/admin", 9)},
        {"ack", R"(39["ok"])", packet(Ack, QVariantList{"ok"}, "/", 9)},
        {"error as text", R"(4"Not authorized")", packet(Error, QString("Not authorized"))},
        {"error as object", R"(4{"message":"refused"})", packet(Error, QVariantMap{{"message", "refused"}})},
        {"error without data", "4", packet(Error)},
        {"binary event with two attachments",
         R"(52-["upload",{"_placeholder":true,"num":0},{"blob":{"_placeholder":true,"num":1}}])",
         packet(BinaryEvent, QVariantList{"upload", placeholder(0), QVariantMap{{"blob", placeholder(1)}}}, "/", std::nullopt, 2)},
    };
    for (const auto& c : cases) {
        const std::optional<Packet> decoded = decode(c.text);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(*decoded, c.decoded) << c.name;
        if (c.decoded.type == BinaryEvent) continue;  // encoded from its bytes below
        const std::optional<Encoded> encoded = encode(c.decoded);
        ASSERT_TRUE(encoded) << c.name;
        // The comparison is exact, and QVariantMap holds its keys sorted, so an object with
        // several keys added to this table needs them in sorted order to come back the same.
        EXPECT_EQ(encoded->text, c.text) << c.name;
        EXPECT_TRUE(encoded->attachments.isEmpty()) << c.name;
    }

    // Bytes travel as attachments: encoding puts placeholders in their place, and the decoded
    // packet with its attachments gives the same items back.
    const QVariantList items{"upload", first, QVariantMap{{"blob", second}}};
    // The packet is passed as a plain Event with no attachment count; finding bytes among the
    // items is what turns the text into type 5 with a count of 2.
    const std::optional<Encoded> encoded = encode(packet(Event, items));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->text, R"(52-["upload",{"_placeholder":true,"num":0},{"blob":{"_placeholder":true,"num":1}}])");
    // Position in this list is the placeholder's `num`: `first` is met first and gets 0, `second`,
    // nested in the map, gets 1.
    EXPECT_EQ(encoded->attachments, QList<QByteArray>({first, second}));
    const std::optional<Packet> decoded = decode(encoded->text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(reconstruct(*decoded->data, encoded->attachments), QVariant(items));
    // With one attachment supplied, placeholder 1 has nothing to refer to, and the whole
    // reconstruction fails rather than returning partial items.
    EXPECT_FALSE(reconstruct(*decoded->data, {first})) << "an attachment is missing";
}

// Each text breaks one rule, and decoding must give no packet at all instead of a partly filled
// one. The long ack id, 123456789012345678 once the type digit is taken off, would still fit in a
// qint64, so its refusal depends on a limit on the id and not on integer overflow. For binary
// events the count must equal the number of placeholders, and their indexes must be distinct and
// run from 0 to the count less one.
TEST(SocketIOPacket, MalformedPacketsAreRefused) {
    const char* const cases[] = {
        "",
        "7",
        "x",
        "2",                                   // an event without data
        R"(2["cut)",                           // cut JSON
        R"(2["e"]])",                          // trailing text
        R"(2["e"],["f"])",                     // two values
        R"(2{"name":"e"})",                    // event not an array
        "2[]",                                 // event without a name
        "2[1]",                                // event named by a number
        R"(2"e")",                             // bare text
        R"(2/admin["e"])",                     // namespace without its comma reads as the namespace
        R"(1"bye")",                           // disconnect with data
        "0[]",                                 // connect with an array
        R"(3{"a":1})",                         // ack not an array
        R"(2123456789012345678["e"])",         // ack id beyond any the protocol sends
        R"(5-["e"])",                          // no attachment count
        R"(51["e",{"_placeholder":true,"num":0}])",  // no dash
        R"(5x-["e"])",                               // count not a number
        R"(52-["e",{"_placeholder":true,"num":0}])",  // count above the placeholders
        R"(50-["e",{"_placeholder":true,"num":0}])",  // count below the placeholders
        R"(51-["e",{"_placeholder":true,"num":1}])",  // index out of range
        R"(52-["e",{"_placeholder":true,"num":0},{"_placeholder":true,"num":0}])",  // index twice
        R"(51-["e",{"_placeholder":true,"num":-1}])",
    };
    for (const char* text : cases) EXPECT_FALSE(decode(text)) << text;
}
