// The frames of the push channel's protocol, both ways, as pure functions: Engine.IO 3 packets
// (the transport's frames over WebSocket) and the Socket.IO packets that ride in its "message"
// packets. Decoders refuse (give nothing for) anything malformed and never fail otherwise, since
// their input comes from the network.
//
// Engine.IO text frame: one digit, the type, then the packet's data. Binary frame: the byte 0x04
// (a message) then the bytes.
// Socket.IO packet: one digit, the type; for a binary packet the number of attachments and "-";
// a namespace ("/name") ended by "," when it is not "/"; an acknowledgement id (digits); then the
// data as JSON. An event's data is an array whose first item is the event's name. A binary
// packet's byte items travel as the attachment frames that follow it, each replaced in the JSON by
// the placeholder {"_placeholder":true,"num":<index>}.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

namespace SocketIOPacket {

enum EngineType : int {
    EngineOpen = 0,
    EngineClose = 1,
    EnginePing = 2,
    EnginePong = 3,
    EngineMessage = 4,
    EngineUpgrade = 5,
    EngineNoop = 6,
};

struct EnginePacket {
    int type = EngineNoop;
    QString data;
    bool operator==(const EnginePacket&) const = default;
};

// A text frame's packet; nothing when it is empty or its type is unknown.
std::optional<EnginePacket> decodeEngineText(const QString& frame);
QString encodeEngineText(const EnginePacket& packet);
// A binary frame's bytes; nothing unless it is a message (led by 0x04).
std::optional<QByteArray> decodeEngineBinary(const QByteArray& frame);
QByteArray encodeEngineBinary(const QByteArray& bytes);

// What the server's open packet says. A ping setting that is missing, not a number or <= 0 takes
// its default (interval 25000 ms, timeout 20000 ms); each is then held within 100 ms .. 10 min.
struct OpenParameters {
    QString sid;
    int pingIntervalMs = 0;
    int pingTimeoutMs = 0;
    bool operator==(const OpenParameters&) const = default;
};
// Nothing when the data is not a JSON object.
std::optional<OpenParameters> decodeOpen(const QString& data);

enum PacketType : int {
    Connect = 0,
    Disconnect = 1,
    Event = 2,
    Ack = 3,
    Error = 4,
    BinaryEvent = 5,
    BinaryAck = 6,
};

struct Packet {
    int type = Event;
    QString nsp = QStringLiteral("/");
    std::optional<qint64> id;
    // The JSON value (texts, booleans, qint64 or double numbers, nullptr, lists, dictionaries); in
    // a decoded binary packet the placeholders are still in place. Bytes (QByteArray) only in a
    // packet to encode or after reconstruct.
    std::optional<QVariant> data;
    // The attachments that follow a decoded binary packet.
    int attachments = 0;
    bool operator==(const Packet&) const = default;
};

// Nothing for an unknown type, a cut or malformed header, data that is not JSON, or data that
// does not suit the type: a connect's data must be an object when present, a disconnect has
// none, an event's is a non-empty array led by a text, an acknowledgement's an array, and a
// binary packet's placeholders must number exactly its attachments, 0 to count - 1, each once.
std::optional<Packet> decode(const QString& text);

struct Encoded {
    QString text;
    // The attachment bytes, in placeholder order (without the Engine.IO lead byte).
    QList<QByteArray> attachments;
    bool operator==(const Encoded&) const = default;
};
// A packet with byte items in its data is written as the matching binary type; nothing when the
// data holds a value JSON cannot carry.
std::optional<Encoded> encode(const Packet& packet);

// The data with each placeholder replaced by its attachment; nothing when an index has no
// attachment.
std::optional<QVariant> reconstruct(const QVariant& data, const QList<QByteArray>& attachments);

}  // namespace SocketIOPacket
