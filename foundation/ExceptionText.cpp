/*
 * Rethrows the exception in flight so that ordinary catch clauses can sort it by type.
 */
#include "foundation/ExceptionText.h"

#include <exception>

namespace ExceptionText {

QString current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

}  // namespace ExceptionText
