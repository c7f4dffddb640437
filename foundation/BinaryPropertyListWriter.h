// Writes binary property lists (the "bplist00" form: a header, the objects, a table of their
// offsets and a trailer) in time and memory linear in the number of objects. References and
// offsets take the fewest bytes that hold them (1 to 8).
//
// Objects are added one at a time and named by the reference each call gives; a container is
// added after its members. Texts, integers, reals, booleans and UIDs are shared by value: the
// same value added twice is written once and both references name it. Data and containers are
// never shared. The writer checks nothing about the values: what a reader refuses (a text holding
// U+0000 or a lone surrogate, say) is its caller's to keep out.
//
// A large archive holds hundreds of thousands of objects: the writer keeps them compact, and the
// scalars are written once, into the buffer that becomes the property list. A store rewrites its
// whole file at each change, so each thread keeps the writer's working lists for its next writer
// (up to 16 MiB of them) and sizes the next property list after its last one: a rewrite then
// neither regrows nor pages in its memory anew.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <vector>

class BinaryPropertyListWriter {
public:
    using Ref = quint32;

    BinaryPropertyListWriter();
    ~BinaryPropertyListWriter();
    BinaryPropertyListWriter(const BinaryPropertyListWriter&) = delete;
    BinaryPropertyListWriter& operator=(const BinaryPropertyListWriter&) = delete;

    // A text, as ASCII when every character is below U+0080, else as big-endian UTF-16.
    Ref string(const QString& text);
    // The same, never shared: for a text the caller knows it adds once.
    Ref newString(const QString& text);
    // An integer: one, two, four or eight bytes when it is not negative, eight when it is.
    Ref integer(qint64 value);
    // A real of eight bytes.
    Ref real(double value);
    Ref boolean(bool value);
    Ref uid(quint64 value);
    Ref data(const QByteArray& bytes);
    Ref array(const Ref* members, size_t count);
    Ref array(const std::vector<Ref>& members) { return array(members.data(), members.size()); }
    // The keys and the values in the same order; both lists have the same length.
    Ref dictionary(const std::vector<Ref>& keys, const std::vector<Ref>& values);
    // A dictionary of `count` entries given as key, value, key, value, ...
    Ref dictionaryOfPairs(const Ref* pairs, size_t count);

    // The whole property list with `top` as its top object. Call it once: the writer is spent.
    QByteArray finish(Ref top);

private:
    static constexpr Ref kNone = ~Ref(0);

public:
    // Where a container's references are: its first in references_, its length (members, or
    // pairs) and its kind.
    struct Container {
        quint32 start;
        quint32 length;
        bool dictionary;
    };

    // The working lists of a writer, kept by each thread for its next writer.
    struct Lists {
        std::vector<quint32> places;      // per object: a scalar's offset, or kContainerBit | container index
        std::vector<Container> containers;
        std::vector<Ref> references;
        // UID value -> object: the UIDs of a keyed archive are small and dense (larger ones are
        // looked up by hash).
        std::vector<Ref> smallUids;
        size_t bytes() const;
        void clear();
    };

private:
    // Appends one scalar's encoding, made by `encode` at the end of the buffer.
    template <typename Encode>
    Ref addScalar(const Encode& encode);
    Ref addContainer(bool dictionary, size_t length);

    static constexpr quint32 kContainerBit = 0x80000000u;

    QByteArray out_;  // the header, then every scalar as it is added
    Lists lists_;
    QHash<QString, Ref> strings_;
    QHash<quint64, Ref> integers_;
    QHash<quint64, Ref> reals_;
    QHash<quint64, Ref> uids_;
    Ref booleans_[2] = {kNone, kNone};
};
