// The loud report of an extra drop; everything else of the object model lives in the header.
#include "core/ktobj.h"

#include <cassert>

#include "runtime/zrlog.h"

void ktobj__reportOverDrop(const void* object, int32_t count) {
    zrlog__print("KTOBJ", ZRLOG_ERROR, "dnref past zero on %p: count %d\n", object, (int)count);
    assert(!"dnref past zero");
}
