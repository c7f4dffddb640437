// Messages for the error codes of commands, offered to plugins.
#pragma once

#include <QString>
#include <cstdint>

class ErrorCodes {
public:
    // No code has a message yet: "" for every code.
    static QString messageForErrorCode(int32_t code);
};
