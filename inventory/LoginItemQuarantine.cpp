/*
 * Collects the dictionary forms of login items behind one lock, leaving out duplicates on adding
 * and handing out copies of the list.
 */
#include "inventory/LoginItemQuarantine.h"

#include "inventory/LoginItemEntry.h"

LoginItemQuarantine& LoginItemQuarantine::instance() {
    // Never deleted, so code that runs while static objects are destroyed can still use it.
    static auto* shared = new LoginItemQuarantine;
    return *shared;
}

LoginItemQuarantine::LoginItemQuarantine() : loginItemArray_(QVariantList()) {}

bool LoginItemQuarantine::addLoginItemToQuarantine(const LoginItemEntry& item) {
    // Taken before this lock, so the item's own lock and this one are not held together.
    const QVariant dictionary = item.dictionary();
    std::lock_guard lock(mutex_);
    if (!loginItemArray_) loginItemArray_ = QVariantList();
    if (!loginItemArray_->contains(dictionary)) loginItemArray_->append(dictionary);
    return true;
}

std::optional<QVariantList> LoginItemQuarantine::loginItemArray() const {
    std::lock_guard lock(mutex_);
    return loginItemArray_;
}

void LoginItemQuarantine::setLoginItemArray(const std::optional<QVariantList>& list) {
    std::lock_guard lock(mutex_);
    loginItemArray_ = list;
}
