/*
 * Turns frames into packet values and back without keeping anything between calls. Incoming text
 * passes decodeEngineText, then decode for the packet inside a message; once decodeEngineBinary
 * has stripped the attachment frames, reconstruct puts their bytes into the data. Outgoing data
 * goes through encode, which lifts the bytes out and may change the type, and its results still
 * need the Engine.IO lead from encodeEngineText and encodeEngineBinary. decode checks the
 * placeholders against the attachment count before the attachments themselves are at hand.
 */
#include "cloud/SocketIOPacket.h"

#include <QJsonDocument>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

#include "foundation/JSONSerialization.h"

namespace SocketIOPacket {

namespace {

// The same number as EngineMessage, but as a raw byte: text frames write the type as the character
// "4", which is 0x34.
constexpr char kBinaryMessageLead = 0x04;
constexpr int kDefaultPingIntervalMs = 25000;
constexpr int kDefaultPingTimeoutMs = 20000;
constexpr qint64 kShortestPingMs = 100;
constexpr qint64 kLongestPingMs = 600000;
// Longer counts or ids are not numbers this protocol sends; refusing them keeps the reading
// within qint64.
constexpr qsizetype kLongestNumber = 15;

const QString kPlaceholder = QStringLiteral("_placeholder");
const QString kNum = QStringLiteral("num");

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// One JSON value of any kind, the top level included (a text, a number, ...); nothing when the
// text is not exactly one JSON value.
std::optional<QVariant> parseValue(QStringView text) {
    // The brackets let a bare value such as "abc" or 12 be parsed as the single item of an array.
    const std::optional<QVariant> wrapped =
        JSONSerialization::JSONObjectWithData("[" + text.toUtf8() + "]");
    if (!wrapped || wrapped->typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = wrapped->toList();
    // Text like 1,2 becomes a list of two and an empty text a list of none, so both are refused
    // here.
    if (list.size() != 1) return std::nullopt;
    return list.first();
}

std::optional<QString> writeValue(const QVariant& value) {
    const std::optional<QByteArray> wrapped =
        JSONSerialization::dataWithJSONObject(QVariantList{value}, QJsonDocument::Compact);
    if (!wrapped || wrapped->size() < 2) return std::nullopt;
    return QString::fromUtf8(wrapped->mid(1, wrapped->size() - 2));
}

// The match is exact: with a further key, or a num not held as a qint64, the map counts as
// ordinary data and its values are searched instead.
bool isPlaceholder(const QVariantMap& map) {
    return map.size() == 2 && map.value(kPlaceholder).typeId() == QMetaType::Bool && map.value(kPlaceholder).toBool() &&
           map.value(kNum).typeId() == QMetaType::LongLong;
}

// Collects the placeholder indexes; false at a placeholder whose index is out of range or taken.
bool collectPlaceholders(const QVariant& value, int count, QSet<qint64>& seen) {
    if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        return std::all_of(list.cbegin(), list.cend(), [&](const QVariant& item) { return collectPlaceholders(item, count, seen); });
    }
    if (value.typeId() != QMetaType::QVariantMap) return true;
    const QVariantMap map = value.toMap();
    if (isPlaceholder(map)) {
        const qint64 index = map.value(kNum).toLongLong();
        if (index < 0 || index >= count || seen.contains(index)) return false;
        seen.insert(index);
        return true;
    }
    return std::all_of(map.cbegin(), map.cend(), [&](const QVariant& item) { return collectPlaceholders(item, count, seen); });
}

// The value with its byte items replaced by placeholders, appending the bytes.
QVariant deconstruct(const QVariant& value, QList<QByteArray>& attachments) {
    if (value.typeId() == QMetaType::QByteArray) {
        attachments.append(value.toByteArray());
        // The index is the position just filled, so the first bytes found get 0 and the next 1, in
        // list order and map key order.
        return QVariantMap{{kPlaceholder, true}, {kNum, qint64(attachments.size() - 1)}};
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant& item : list) item = deconstruct(item, attachments);
        return list;
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (QVariant& item : map) item = deconstruct(item, attachments);
        return map;
    }
    return value;
}

// Works on copies of nested lists and maps and assigns them back after their items have succeeded,
// so a false return leaves the value unchanged.
bool substitute(QVariant& value, const QList<QByteArray>& attachments) {
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant& item : list)
            if (!substitute(item, attachments)) return false;
        value = list;
        return true;
    }
    if (value.typeId() != QMetaType::QVariantMap) return true;
    QVariantMap map = value.toMap();
    if (isPlaceholder(map)) {
        const qint64 index = map.value(kNum).toLongLong();
        if (index < 0 || index >= attachments.size()) return false;
        value = attachments.at(index);
        return true;
    }
    for (QVariant& item : map)
        if (!substitute(item, attachments)) return false;
    value = map;
    return true;
}

bool isEventData(const std::optional<QVariant>& data) {
    if (!data || data->typeId() != QMetaType::QVariantList) return false;
    const QVariantList list = data->toList();
    return !list.isEmpty() && list.first().typeId() == QMetaType::QString;
}

// Both binary types pass only with data present; decode depends on this when it dereferences the
// data for the placeholder check.
bool suitsType(const Packet& packet) {
    switch (packet.type) {
    case Connect: return !packet.data || packet.data->typeId() == QMetaType::QVariantMap;
    case Disconnect: return !packet.data;
    case Event:
    case BinaryEvent: return isEventData(packet.data);
    case Ack:
    case BinaryAck: return packet.data && packet.data->typeId() == QMetaType::QVariantList;
    case Error: return true;
    }
    return false;
}

int pingSetting(const QVariant& value, int fallback) {
    const bool number = value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
    const double milliseconds = number ? value.toDouble() : 0;
    // The negated test sends NaN to the fallback too. A huge number is clamped before the cast, as
    // it might not fit an int: 1e12 gives 600000.
    if (!(milliseconds > 0)) return fallback;
    return static_cast<int>(std::clamp<double>(milliseconds, kShortestPingMs, kLongestPingMs));
}

}  // namespace

std::optional<EnginePacket> decodeEngineText(const QString& frame) {
    if (frame.isEmpty() || !isDigit(frame.at(0)) || frame.at(0) > QLatin1Char('6')) return std::nullopt;
    return EnginePacket{frame.at(0).digitValue(), frame.mid(1)};
}

QString encodeEngineText(const EnginePacket& packet) { return QString::number(packet.type) + packet.data; }

std::optional<QByteArray> decodeEngineBinary(const QByteArray& frame) {
    if (frame.isEmpty() || frame.at(0) != kBinaryMessageLead) return std::nullopt;
    return frame.mid(1);
}

QByteArray encodeEngineBinary(const QByteArray& bytes) { return kBinaryMessageLead + bytes; }

std::optional<OpenParameters> decodeOpen(const QString& data) {
    const std::optional<QVariant> value = parseValue(data);
    if (!value || value->typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap open = value->toMap();
    const QVariant sid = open.value(QStringLiteral("sid"));
    return OpenParameters{sid.typeId() == QMetaType::QString ? sid.toString() : QString(),
                          pingSetting(open.value(QStringLiteral("pingInterval")), kDefaultPingIntervalMs),
                          pingSetting(open.value(QStringLiteral("pingTimeout")), kDefaultPingTimeoutMs)};
}

// Reads left to right, i being the first unread character. In
// 51-/chat,7["f",{"_placeholder":true,"num":0}] the type is 5, the count 1, the namespace /chat,
// the id 7, and the array is the data.
std::optional<Packet> decode(const QString& text) {
    if (text.isEmpty() || !isDigit(text.at(0)) || text.at(0) > QLatin1Char('6')) return std::nullopt;
    Packet packet;
    packet.type = text.at(0).digitValue();
    qsizetype i = 1;
    const qsizetype size = text.size();
    if (packet.type == BinaryEvent || packet.type == BinaryAck) {
        const qsizetype dash = text.indexOf(QLatin1Char('-'), i);
        // A missing dash (-1) and an empty count, as in "5-" where dash and i are both 1, fail the
        // same test.
        if (dash <= i || dash - i > kLongestNumber) return std::nullopt;
        const QStringView count = QStringView(text).mid(i, dash - i);
        if (!std::all_of(count.begin(), count.end(), isDigit)) return std::nullopt;
        packet.attachments = count.toInt();
        i = dash + 1;
    }
    if (i < size && text.at(i) == QLatin1Char('/')) {
        const qsizetype comma = text.indexOf(QLatin1Char(','), i);
        // Without a comma the namespace runs to the end, so "1/chat" is a disconnect from /chat
        // with no id or data.
        const qsizetype end = comma < 0 ? size : comma;
        packet.nsp = text.mid(i, end - i);
        i = comma < 0 ? size : comma + 1;
    }
    // Digits here are taken as the id before any JSON is read: 312[] is acknowledgement 12 with an
    // empty array. No digits leaves the id unset, which is not the same as 0.
    const qsizetype idStart = i;
    while (i < size && isDigit(text.at(i))) ++i;
    if (i > idStart) {
        if (i - idStart > kLongestNumber) return std::nullopt;
        packet.id = QStringView(text).mid(idStart, i - idStart).toLongLong();
    }
    if (i < size) {
        packet.data = parseValue(QStringView(text).mid(i));
        if (!packet.data) return std::nullopt;
    }
    if (!suitsType(packet)) return std::nullopt;
    if (packet.type == BinaryEvent || packet.type == BinaryAck) {
        QSet<qint64> seen;
        // The indexes collected are distinct and below the count, so an equal number of them means
        // none is missing: a count of 2 with just index 0 gives 1 and is refused.
        if (!collectPlaceholders(*packet.data, packet.attachments, seen) || seen.size() != packet.attachments)
            return std::nullopt;
    }
    return packet;
}

std::optional<Encoded> encode(const Packet& packet) {
    Encoded encoded;
    std::optional<QVariant> data = packet.data;
    if (data) data = deconstruct(*data, encoded.attachments);
    int type = packet.type;
    if (!encoded.attachments.isEmpty()) {
        if (type == Event) type = BinaryEvent;
        else if (type == Ack) type = BinaryAck;
        else if (type != BinaryEvent && type != BinaryAck) return std::nullopt;
    }
    encoded.text = QString::number(type);
    // A packet given as binary without bytes keeps its type and writes a count of 0, as in
    // 50-["a"].
    if (type == BinaryEvent || type == BinaryAck) encoded.text += QString::number(encoded.attachments.size()) + '-';
    // The comma is written even when nothing follows, and it keeps the namespace apart from the id
    // or data: 2/chat,["a"].
    if (packet.nsp != QLatin1String("/")) encoded.text += packet.nsp + ',';
    if (packet.id) encoded.text += QString::number(*packet.id);
    if (data) {
        const std::optional<QString> json = writeValue(*data);
        if (!json) return std::nullopt;
        encoded.text += *json;
    }
    return encoded;
}

std::optional<QVariant> reconstruct(const QVariant& data, const QList<QByteArray>& attachments) {
    QVariant value = data;
    if (!substitute(value, attachments)) return std::nullopt;
    return value;
}

}  // namespace SocketIOPacket
