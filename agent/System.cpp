/*
 * Passes the restart request to the platform's current SystemRestart and returns its answer.
 */
#include "agent/System.h"

#include "platform/SystemRestart.h"

bool System::restart() { return SystemRestart::current()->restart(); }
