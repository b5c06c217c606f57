// kttcpdiag: the diagnostics page of a TCP server: its listeners, its protocol factories and
//   every connection record in use (peer, protocol, socket, whether a pass runs on it).
// Threads: renders on a request's pool thread; the server's state is copied under its lock and
//   written out after it is released, so a slow page never holds the server.
// Ownership: the page holds one reference on the server; the creator registers the page with
//   the site and unregisters it before stopping the server.
// Errors: KTTCPDiag__new answers 0, -6 (ZR_EINVAL) without out or server.
// Why the page only reads: it changes no state, so it answers every method the site lets through.
#pragma once

#include "core/ktdiagifc.h"

class IKTTCPServer;

// The page is named after the server ("TCP-SERVER" when it has no name).
int KTTCPDiag__new(IKTDiagWebUI** out, IKTTCPServer* server);
