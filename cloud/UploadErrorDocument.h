// The XML error document that an upload address sends with a refused upload: "Error" as the root
// element or as a child of the root, holding "Code" and "Message". The body comes from outside:
// a document that brings a DTD (and with it entities of its own) is refused unread.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct UploadErrorDocument {
    QString code;     // "" when the element is missing
    QString message;  // "" when the element is missing

    // The error of the body; nothing when it is empty, not UTF-8, not XML, brings a DTD or holds
    // no "Error" element where one is looked for.
    static std::optional<UploadErrorDocument> read(const QByteArray& body);
};
