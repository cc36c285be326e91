// Must not compile: the history floor records what the scheduler did but never calls it.
#include "history/historian.h"
#include "scheduling/scheduler.h"
