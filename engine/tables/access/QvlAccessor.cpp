// The record accessor: navigation on the three access paths, record buffers,
// long-value transfer and the edit protocol.
#include "engine/tables/access/QvlAccessor.h"
