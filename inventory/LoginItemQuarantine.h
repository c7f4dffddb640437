// The login items that a caller has set aside, kept as their dictionary form for the life of the
// process. Setting an item aside removes nothing from the system.
#pragma once

#include <QVariantList>
#include <mutex>
#include <optional>

class LoginItemEntry;

class LoginItemQuarantine {
public:
    // The shared instance, made on first use and kept until the process ends.
    static LoginItemQuarantine& instance();

    // An empty list. Tests make their own.
    LoginItemQuarantine();
    LoginItemQuarantine(const LoginItemQuarantine&) = delete;
    LoginItemQuarantine& operator=(const LoginItemQuarantine&) = delete;

    // Appends the item's dictionary unless an equal one (same keys, equal values) is in the list;
    // a list set absent is made anew first. Always true.
    bool addLoginItemToQuarantine(const LoginItemEntry& item);

    std::optional<QVariantList> loginItemArray() const;
    void setLoginItemArray(const std::optional<QVariantList>& list);

private:
    mutable std::mutex mutex_;
    std::optional<QVariantList> loginItemArray_;
};
