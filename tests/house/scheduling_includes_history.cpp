// Must not compile: the scheduler reports window ends through its own WindowJournal seam; the
// journal above it implements the seam, and the scheduler never reaches the history floor.
#include "history/journal_aggregator.h"
#include "scheduling/scheduler.h"
