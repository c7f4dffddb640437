// The description of one mounted volume as asked for through a path on it.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

class VolumeInfo {
public:
    VolumeInfo() = default;

    // "path", "url" (the QUrl itself), "labelName", "formatType", "totalSpace", "freeSpace" and
    // "usedSpace"; an absent path or URL leaves its key out.
    QVariantMap dictionary() const;

    // The path the record was asked for, as given.
    const std::optional<QString>& path() const { return path_; }
    void setPath(std::optional<QString> path) { path_ = std::move(path); }
    // The file URL of that path.
    const std::optional<QUrl>& url() const { return url_; }
    void setUrl(std::optional<QUrl> url) { url_ = std::move(url); }
    // The file system's label; "" when it has none.
    const QString& labelName() const { return labelName_; }
    void setLabelName(QString name) { labelName_ = std::move(name); }
    // The kernel's name of the file-system type ("ext4", "tmpfs").
    const QString& formatType() const { return formatType_; }
    void setFormatType(QString type) { formatType_ = std::move(type); }
    // Bytes; the free space counts the blocks kept back for the superuser too.
    qint64 totalSpace() const { return totalSpace_; }
    void setTotalSpace(qint64 bytes) { totalSpace_ = bytes; }
    qint64 freeSpace() const { return freeSpace_; }
    void setFreeSpace(qint64 bytes) { freeSpace_ = bytes; }
    qint64 usedSpace() const { return usedSpace_; }
    void setUsedSpace(qint64 bytes) { usedSpace_ = bytes; }

private:
    std::optional<QString> path_;
    std::optional<QUrl> url_;
    QString labelName_;
    QString formatType_;
    qint64 totalSpace_ = 0;
    qint64 freeSpace_ = 0;
    qint64 usedSpace_ = 0;
};
