// A pointer to an object its holder does not own, such as a delegate: when the object is a
// QObject the pointer reads null once the object is gone; any other object must outlive the
// holder's use of it. Reading and setting are not locked.
#pragma once

#include <QObject>
#include <QPointer>

template <typename T>
class UnownedPointer {
public:
    UnownedPointer() = default;
    UnownedPointer(T* target)  // NOLINT: implicit, as a plain pointer converts
        : target_(target), object_(dynamic_cast<QObject*>(target)), isObject_(object_ != nullptr) {}

    T* get() const { return isObject_ && !object_ ? nullptr : target_; }

private:
    T* target_ = nullptr;
    QPointer<QObject> object_;
    bool isObject_ = false;
};
