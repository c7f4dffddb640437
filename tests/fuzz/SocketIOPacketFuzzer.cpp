// The push channel's frame decoders against arbitrary frames: they must never crash or hang; a
// packet they accept must encode and decode back to itself (unless its data is a bare number,
// whose leading digits the format cannot tell from an acknowledgement id), and a binary packet
// they accept must take exactly its announced attachments.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "cloud/SocketIOPacket.h"

using namespace SocketIOPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    decodeEngineBinary(bytes);
    const QString frame = QString::fromUtf8(bytes);
    const std::optional<EnginePacket> engine = decodeEngineText(frame);
    if (!engine) return 0;
    if (encodeEngineText(*engine) != frame) std::abort();
    if (engine->type == EngineOpen) decodeOpen(engine->data);

    const std::optional<Packet> packet = decode(engine->data);
    if (!packet) return 0;
    if (packet->type == BinaryEvent || packet->type == BinaryAck) {
        const QList<QByteArray> attachments(packet->attachments, QByteArray("x"));
        if (!reconstruct(*packet->data, attachments)) std::abort();
        if (packet->attachments > 0 && reconstruct(*packet->data, attachments.mid(1))) std::abort();
        return 0;
    }
    const std::optional<Encoded> encoded = encode(*packet);
    if (!encoded) std::abort();
    const bool bareNumber = packet->data && (packet->data->typeId() == QMetaType::LongLong ||
                                             packet->data->typeId() == QMetaType::Double);
    if (!bareNumber && decode(encoded->text) != packet) std::abort();
    return 0;
}
