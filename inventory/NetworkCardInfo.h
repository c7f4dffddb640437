// One network interface as the machine facts describe it.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class NetworkCardInfo {
public:
    NetworkCardInfo() = default;

    // "mac_address", "description" and "ips"; a field that is nil leaves its key out.
    QVariantMap dictionary() const;
    // The change-detection text: desc, "-MAC:" and the MAC address, then "-" and each IPv4
    // address ("en0-MAC:00:1A:2B:3C:4D:5E-192.168.1.20"); a nil field is written "(null)".
    QString toString() const;

    // The interface's name as the system knows it ("en0").
    const std::optional<QString>& ifaceName() const { return ifaceName_; }
    void setIfaceName(std::optional<QString> name) { ifaceName_ = std::move(name); }
    // "00:1A:2B:3C:4D:5E"; nil when it could not be read.
    const std::optional<QString>& macAddress() const { return macAddress_; }
    void setMacAddress(std::optional<QString> address) { macAddress_ = std::move(address); }
    const std::optional<QString>& desc() const { return desc_; }
    void setDesc(std::optional<QString> desc) { desc_ = std::move(desc); }
    // The IPv4 addresses in dotted-decimal form.
    const QStringList& ipAddresses() const { return ipAddresses_; }
    void setIpAddresses(QStringList addresses) { ipAddresses_ = std::move(addresses); }

private:
    std::optional<QString> ifaceName_;
    std::optional<QString> macAddress_;
    std::optional<QString> desc_;
    QStringList ipAddresses_;
};
