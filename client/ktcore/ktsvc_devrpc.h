// ktsvc_devrpc: the device control RPC that the multiplexer binds at "/svc/api" and "/svc/files":
//   the engine's version, whether an upgrade is available, the list of feature factories,
//   commands to a feature of a service or to a feature factory ("featureCommand"; the service
//   manager's device commands arrive here as feature "manager"), and renaming the device.
// Threads: the methods run on the HTTP server's pool threads, any number at once; they hold no
//   lock of their own.
// Ownership: KTSVCDeviceRPC__new hands out the RPC server with one reference; the server holds
//   the multiplexer as its context object until the multiplexer's shutdown clears it.
// Errors: RPC faults: 600 a missing argument (the RPC server's rule), 602 an unknown feature or
//   factory (or one refused to a subdevice), 802 a service id that is not exported, 606 a caller
//   refused, or a switch of a feature the user may not switch; a feature's own faults unchanged.
// Trust: "getVersion" and "checkUpgrade" answer anyone. The methods that carry a valtoken
//   ("featureCommand", "listFeatures", "setDeviceName") pass the admission rule (KTRPC__admit,
//   with the multiplexer's access settings) and let in its owner verdict only: local callers,
//   the trusted subnet, or the owner's valtoken; another user's token is refused. Those methods
//   reset settings, hand out registrations and rename the device: a stranger on the network must
//   not reach them.
#pragma once

#include "client/ktcore/ktsvc_plex.h"
#include "core/ktrpcserver.h"

// 0 and the RPC server over the device control table, with `mux` as its context object; -6
// (ZR_EINVAL) without out or multiplexer; the RPC server's creation error.
int KTSVCDeviceRPC__new(KTRPCServer** out, KTSVCMultiplex* mux);
