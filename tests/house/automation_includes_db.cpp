// Must not compile: the engine stands on core alone; its records are read and written through
// core's record fields, never through a store's field table.
#include "automation/flow.h"
#include "db/field_table.h"
