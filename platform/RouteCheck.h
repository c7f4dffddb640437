// Whether the machine has a route towards a host: its name is resolved, and a UDP socket is
// connected to each address in turn until one succeeds. Connecting a UDP socket sends nothing;
// the kernel only picks a route and a source address, so the check costs no traffic.
#pragma once

#include <QString>

namespace RouteCheck {

// Blocks while the name is resolved: call it on a worker thread. False for an empty name, a
// name that does not resolve, or addresses without a route.
bool hasRouteToHost(const QString& host);

}  // namespace RouteCheck
