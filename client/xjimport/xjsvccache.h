// xjsvccache: the process-wide cache of the storage services the owner's account reaches (the
//   "xxj:plugfs" services of the owner's devices and the root folders of albums shared with the
//   owner): API URL, name, version and free space per device and service, and the owner's
//   valtoken, fetched with "getOwnerAuth" over https. Log tag "SVCCACHE".
// Threads: every call may come from any thread. One mutex guards the entries, the valtoken, the
//   API URL and the last-listing time; RPC calls run outside it. The worker "SVCCACHE" (started by
//   setUser with XJSVCCACHE_START_WORKER) refreshes every 15 minutes and on messages.
// Ownership: the state lives until the process ends. Getters hand out copies (URL, texts) with
//   one reference each; the caller drops them with dnref.
// Errors: getOwnerAuth answers 0, a negated fault code (XJSVCCACHE_E*: -606 refused, -800 no
//   owner registered, -801 no owner credential yet) or the transport's code; update answers 0, -6
//   (ZR_EINVAL) without an API URL, or the failed listing's code (a fault as -15 (ZR_EFAULT)).
// Why an entry lives 45 minutes after it was last listed while the table is refreshed every 15:
//   one or two failed listings (the cloud briefly away) must not make every upload target
//   vanish; a service gone for three rounds is dropped.
#pragma once

#include <cstdint>
#include <string>

#include "core/ktfault.h"
#include "core/ktstr.h"
#include "core/kturl.h"

// The settings of the cache, filled by the composition root.
struct XJSVCCacheSettings {
    std::string svcurlsecure;  // "svcurlsecure": where getOwnerAuth is asked (https forced)
    std::string svcurl;        // "svcurl": the same when svcurlsecure is empty
};

// Where getOwnerAuth is asked when the settings name no URL.
#define XJSVCCACHE_DEFAULT_SECURE_URL "https://svc.quillbox.example/svc/xconnect"

constexpr int64_t XJSVCCACHE_REFRESH_MS = 900000;              // the worker's listing period
constexpr int64_t XJSVCCACHE_EXPIRE_MS = 2700000;              // an entry not listed this long goes
constexpr int64_t XJSVCCACHE_NO_LIMIT = 0x0FFFFFFFFFFFFFFFLL;  // space of a record without one

// getOwnerAuth's answers for the service's faults.
constexpr int XJSVCCACHE_EREFUSED = -KTFAULT_NOT_AUTHORIZED;  // the service refused us (no key yet)
constexpr int XJSVCCACHE_ENOOWNER = -KTFAULT_NO_USER;         // no user has registered this device
constexpr int XJSVCCACHE_ENOCREDENTIAL =
    -KTFAULT_NO_DEVICE;  // the owner's credential is not there yet

enum : unsigned {
    XJSVCCACHE_START_WORKER = 0x1,  // setUser: start the worker "SVCCACHE" when none runs
};

// Replaces the settings (read at the next getOwnerAuth).
void XJSVCCache__setSettings(const XJSVCCacheSettings& settings);
// The cloud's API URL: where "listServices", "listAlbums" and "getService" go, and the API URL
// of entries whose record names none. 0, or -6 (ZR_EINVAL) for a null or unparsable text.
int XJSVCCache__setAPIURL(const char* url);
// The same only while no API URL is set: 0 set, -25 (ZR_EHANDLED) one was set already (it stays),
// -6 (ZR_EINVAL) for a null or unparsable text.
int XJSVCCache__setAPIURLIfUnset(const char* url);

// Follows the user. A different valtoken than the stored one logs "USER CHANGE WITHOUT FLUSH!"
// and empties the table; null forgets the stored one and asks the worker to fetch the owner's
// (getOwnerAuth). Then asks the worker for a refresh. 0.
int XJSVCCache__setUser(const char* valtoken, unsigned flags);
// Without a stored valtoken asks "getOwnerAuth" at the secure URL and stores the answer. Blocks
// for the call. 0 also when a valtoken was already stored.
int XJSVCCache__getOwnerAuth();
// One "getOwnerAuth" call at `url` (https forced), for the sub-device `subDevId` when it is not
// empty; stores nothing. 0 with the valtoken, -2 (ZR_ENOENT) for an answer without one, a negated
// fault code, or the transport's code.
int XJSVCCache__askOwnerAuth(const char* url, const char* subDevId, std::string* valtoken);
// Drops entries not listed for XJSVCCACHE_EXPIRE_MS, then (with a valtoken) lists the services
// and the shared album roots and merges them. A refused credential (fault 606) flushes the cache
// and asks the worker for a new one. Blocks for the calls.
int XJSVCCache__update();
// Refreshes one entry with "getService". 0 (failures are logged).
int XJSVCCache__updateService(const char* deviceId, const char* serviceId);

// A new URL copy of the entry's API URL (the cache's API URL when the record named none); null
// when there is no entry.
IKTURL* XJSVCCache__getAPIURL(const char* deviceId, const char* serviceId);
// The entry's name or version as a new string; null when absent or when there is no entry.
IKTStr* XJSVCCache__getServiceName(const char* deviceId, const char* serviceId);
IKTStr* XJSVCCache__getServiceVersion(const char* deviceId, const char* serviceId);
// The entry's free space in bytes (XJSVCCACHE_NO_LIMIT when unknown); -1 when there is no entry.
int64_t XJSVCCache__getSpace(const char* deviceId, const char* serviceId);
// Lowers a positive space by `bytes` (to 0 at most) after an upload. Answers -1.
int XJSVCCache__useSpace(const char* deviceId, const char* serviceId, int64_t bytes);
// A new string holding the valtoken, or null.
IKTStr* XJSVCCache__getValtoken();
// Follows the owner's credential: `listener` gets the stored valtoken ("" when none) at once and
// after every change of it (fetched, replaced by another owner's, forgotten at a sign-out, a
// flush or a refusal). Calls come from the thread that changed it, outside the cache's mutex,
// one at a time, each with the valtoken stored at the call, so the last call tells the current
// one. A listener may read the cache but not change it (it would wait for itself). Null stops
// the calls. Returns when no call of the previous listener runs any more.
void XJSVCCache__setValtokenListener(void (*listener)(const char* valtoken));

// Drops every entry and forgets the valtoken. 0.
int XJSVCCache__flush();
// Flushes, stops and joins the worker (a later setUser may start a new one). 0.
int XJSVCCache__shutdown();

// The service node's heartbeat events (the online listener): 1 the node is online, 2 offline;
// other codes are ignored. A worker waiting for the node retries getOwnerAuth once it is online.
void XJSVCCache__onNodeEvent(int code);

// Registers the online listener with the service node once (later calls do nothing). 0, -6
// (ZR_EINVAL) without a node, or the node's answer (-9 (ZR_EBUSY) no place left).
class IKTSVCNode;
int XJSVCCache__listenTo(IKTSVCNode* node);

// Test hook: the monotonic clock of stamps and ages (null: zrtime__getTicks).
void XJSVCCache__TEST_setClock(int64_t (*ticksMs)());
