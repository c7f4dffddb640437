// Writes binary property lists (the "bplist00" form: a header, the objects, a table of their
// offsets and a trailer) in time and memory linear in the number of objects.
//
// Objects are added one at a time and named by the reference each call gives; a container is
// added after its members. Texts, integers, reals, booleans and UIDs are shared by value: the
// same value added twice is written once and both references name it. Data and containers are
// never shared. The writer checks nothing about the values: what a reader refuses (a text holding
// U+0000 or a lone surrogate, say) is its caller's to keep out.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <vector>

class BinaryPropertyListWriter {
public:
    using Ref = quint64;

    // A text, as ASCII when every character is below U+0080, else as big-endian UTF-16.
    Ref string(const QString& text);
    // An integer: one, two, four or eight bytes when it is not negative, eight when it is.
    Ref integer(qint64 value);
    // A real of eight bytes.
    Ref real(double value);
    Ref boolean(bool value);
    Ref uid(quint64 value);
    Ref data(const QByteArray& bytes);
    Ref array(const std::vector<Ref>& members);
    // The keys and the values in the same order; both lists have the same length.
    Ref dictionary(const std::vector<Ref>& keys, const std::vector<Ref>& values);

    // The whole property list with `top` as its top object.
    QByteArray finish(Ref top) const;

private:
    struct Object {
        enum Kind : quint8 { Scalar, Array, Dictionary } kind;
        qsizetype start;  // Scalar: into scalars_; containers: into references_
        qsizetype length; // Scalar: bytes; Array: members; Dictionary: pairs
    };

    Ref addScalar(const QByteArray& encoded);
    Ref shared(QHash<quint64, Ref>& table, quint64 key, const QByteArray& encoded);

    std::vector<Object> objects_;
    QByteArray scalars_;
    std::vector<Ref> references_;
    QHash<QString, Ref> strings_;
    QHash<quint64, Ref> integers_;
    QHash<quint64, Ref> reals_;
    QHash<quint64, Ref> uids_;
    Ref booleans_[2] = {~Ref(0), ~Ref(0)};
};
