// Ends a refusal of commits injected into a queues' database (QueueDatabase::setFaultForTesting).
#pragma once

class QueueDatabase;

namespace TestSupport {

// Lets the database take commits again and waits until it tells its listeners that what waited is
// stored (its own retry, with no other change); false when that does not come within 10 s.
bool takeCommitsAgainAndWaitUntilStored(QueueDatabase& database);

}  // namespace TestSupport
