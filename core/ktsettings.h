// ktsettings: the object-model subsystem's settings: one table (property name, default, unit,
//   meaning) and the calls with which the composition root fills each module's settings struct
//   from a property store. Modules never read the store; they get the struct.
// Threads: the fill calls may run on any thread; they read the store given and nothing else.
// Ownership: the store is borrowed for the call; the structs belong to the caller.
// Errors: the fill calls answer 0; a property that is missing or does not parse leaves the
//   struct's default in place (a malformed value is logged by the store or the parser).
// Why a fill call per module and not a module reading the store: a property change re-applies
//   the struct (the root calls the fill call again and hands the struct in), and a test passes
//   a struct without a store.
#pragma once

#include <string>

#include "core/ktproperties.h"
#include "core/ktrpcserver.h"
#include "core/kturl.h"
#include "runtime/zrsettings.h"

inline constexpr ZRSettingRow KTSETTINGS_CORE[] = {
    {"VIRTUAL_DRIVE_MARKER", ".example.quillbox.qbdrive", "file name",
     "the entry at a volume's root that marks the mapped cloud drive (KTURLSettings)"},
    {"trusted_subnet", "", "a.b.c.d/n",
     "IPv4 peers the control RPC trusts like local ones; empty or malformed trusts nobody"},
    {"rpc_allowed_origins", "", "origins, comma separated",
     "web origins whose requests the RPC server accepts and answers with CORS headers"},
    {"rpc_includelog_local", "1", "0 or 1",
     "whether local peers may ask for a call's log lines (\"includelog\")"},
    {"rpc_max_body_bytes", "1048576", "bytes", "the largest RPC request body read"},
    {"rpc_log_capture_max_bytes", "262144", "bytes",
     "the most log text one \"includelog\" call captures"},
};

// Each fills *out from the store (null: only the defaults). 0, or -6 (ZR_EINVAL) for a null out.
// The text of property `name`, or "" when it is not set (or store is null).
std::string KTSettings__text(KTProperties* store, const char* name);
int KTSettings__fillURL(KTProperties* store, KTURLSettings* out);
int KTSettings__fillTrustedSubnet(KTProperties* store, KTRPCSubnet* out);
int KTSettings__fillRPCServer(KTProperties* store, KTRPCServerSettings* out);
