// The data of a registration request, for plugins: the account token, the machine ID, the
// machine's name and the console's id of this machine. The daemon builds its own registration
// request as a dictionary. Each field is guarded by the record's lock; getters give copies.
#pragma once

#include <QString>
#include <mutex>
#include <optional>

class RegistrationRequest {
public:
    RegistrationRequest() = default;
    RegistrationRequest(const RegistrationRequest&) = delete;
    RegistrationRequest& operator=(const RegistrationRequest&) = delete;

    std::optional<QString> accountToken() const { return get(accountToken_); }
    void setAccountToken(const std::optional<QString>& value) { set(accountToken_, value); }
    std::optional<QString> machineID() const { return get(machineID_); }
    void setMachineID(const std::optional<QString>& value) { set(machineID_, value); }
    std::optional<QString> name() const { return get(name_); }
    void setName(const std::optional<QString>& value) { set(name_, value); }
    std::optional<QString> orvestaMachineID() const { return get(orvestaMachineID_); }
    void setOrvestaMachineID(const std::optional<QString>& value) { set(orvestaMachineID_, value); }

private:
    std::optional<QString> get(const std::optional<QString>& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    void set(std::optional<QString>& field, const std::optional<QString>& value) {
        std::lock_guard lock(mutex_);
        field = value;
    }

    mutable std::mutex mutex_;
    std::optional<QString> accountToken_;
    std::optional<QString> machineID_;
    std::optional<QString> name_;
    std::optional<QString> orvestaMachineID_;
};
