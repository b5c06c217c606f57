// kttpdiag: the diagnostics page of a thread pool: its counters, the items running on its
//   threads and the items waiting in its queue (actions "getstate", "showinuse", "showqueued").
// Threads: renders on a request's pool thread; the pool's state is copied under the pool's mutex
//   and written out after it is released, so a slow page never holds the pool.
// Ownership: the page holds one of the pool's references (zrtp_s::refs) and drops it at its end,
//   destroying the pool when it was the last; the creator registers the page with the site.
// Errors: KTTPDiag__new answers 0, -6 (ZR_EINVAL) without out or pool.
// Why the page keeps the pool alive: a page may render while the pool shuts down.
#pragma once

#include "core/ktdiagifc.h"

struct zrtp_s;

int KTTPDiag__new(IKTDiagWebUI** out, zrtp_s* pool, const char* name);
