// The description of the exception being handled, for the "EXCEPTION: " lines of the log.
#pragma once

#include <QString>

namespace ExceptionText {

// Call only inside a catch block: what() of a std::exception, "unknown exception" for anything
// else. The text is copied out, so it stays valid after the exception (and the code that threw
// it) is gone.
QString current();

}  // namespace ExceptionText
