// An object of one of the system's own classes inside a keyed archive: the name it is archived
// under, the classes it descends from and the values it encodes under its keys.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

struct KeyedRecord {
    QString className;
    // The classes between this one and NSObject, nearest first ("WebServiceEntry" for a
    // "RequestEntry"); NSObject itself is not listed.
    QStringList superclasses;
    // Numbers and booleans are written inline, as a coder's integer, double and boolean values;
    // every other value is written as an object. A key whose value is nil is absent.
    QVariantMap fields;

    friend bool operator==(const KeyedRecord&, const KeyedRecord&) = default;
};

Q_DECLARE_METATYPE(KeyedRecord)
