// The flag of a console request in flight (set when the request is sent, cleared once its
// completion has run) that can hold one call for the moment it is next cleared. The controller's
// sync flag is one: a forced sync asked for while a sync is in flight runs once that one is over.
#pragma once

#include <functional>
#include <utility>

class RequestFlag {
public:
    RequestFlag& operator=(bool value) {
        value_ = value;
        if (!value && afterClear_) std::exchange(afterClear_, nullptr)();
        return *this;
    }
    operator bool() const { return value_; }

    // The call runs once, inside the assignment that next clears the flag. Replaces a call held
    // before.
    void setAfterClear(std::function<void()> call) { afterClear_ = std::move(call); }
    bool hasAfterClear() const { return bool(afterClear_); }

private:
    bool value_ = false;
    std::function<void()> afterClear_;
};

// Clears a request's flag (a bool or a RequestFlag) when the completion that holds it ends, also
// when that completion fails.
template <typename Flag>
class FlagClearer {
public:
    explicit FlagClearer(Flag& flag) : flag_(flag) {}
    ~FlagClearer() { flag_ = false; }
    FlagClearer(const FlagClearer&) = delete;
    FlagClearer& operator=(const FlagClearer&) = delete;

private:
    Flag& flag_;
};
