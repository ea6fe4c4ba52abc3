// The data type model: base operations, the type cache and its factories,
// and the generic compare, convert and calculate dispatch.
#include "engine/storage/types/QvlData.h"
