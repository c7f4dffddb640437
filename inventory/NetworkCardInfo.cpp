/*
 * Turns one interface record into its two outward forms, a dictionary and a single text; the
 * interface name goes into neither.
 */
#include "inventory/NetworkCardInfo.h"

#include "foundation/LogFormat.h"

QVariantMap NetworkCardInfo::dictionary() const {
    QVariantMap dictionary;
    if (macAddress_) dictionary.insert(QStringLiteral("mac_address"), *macAddress_);
    if (desc_) dictionary.insert(QStringLiteral("description"), *desc_);
    QVariantList ips;
    for (const QString& address : ipAddresses_) ips.append(address);
    // Inserted even when the list is empty, so the key is always there.
    dictionary.insert(QStringLiteral("ips"), ips);
    return dictionary;
}

QString NetworkCardInfo::toString() const {
    QString text = LogFormat::format(QStringLiteral("%1-MAC:%2"), desc_, macAddress_);
    for (const QString& address : ipAddresses_) text += QLatin1Char('-') + address;
    return text;
}
