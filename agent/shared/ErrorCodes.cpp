/*
 * Ignores its argument; the text is empty but not null.
 */
#include "agent/shared/ErrorCodes.h"

QString ErrorCodes::messageForErrorCode(int32_t) { return QString(""); }
