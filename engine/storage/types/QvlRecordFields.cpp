// Reading and writing one field of a record buffer, kind by kind.
#include "engine/storage/types/QvlRecordFields.h"
