// ktemdiag: the diagnostics page of an event manager: its slot counts and every live event with
//   its kind, flags, timing and call statistics (action "getstate").
// Threads: renders on a request's pool thread; the slot table is copied under the manager's
//   lock (zrem__snapshot) and written out after it is released, so the loop never waits on it.
// Ownership: the manager is borrowed and must outlive the page's registration.
// Errors: KTEMDiag__new answers 0, -6 (ZR_EINVAL) without out or manager.
#pragma once

#include "core/ktdiagifc.h"

struct zrem_s;

int KTEMDiag__new(IKTDiagWebUI** out, zrem_s* manager, const char* name);
