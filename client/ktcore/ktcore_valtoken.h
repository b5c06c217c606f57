// ktcore_valtoken: the engine's valtoken judge, the validator of the shared access settings
//   (KTRPCAccess): the signed-in owner's own token is the owner's; any other token is asked of
//   the cloud service ("getUser") and is the owner's when it names the owner's account, another
//   user's when it names another, refused when the service refuses it.
// Threads: judge runs on pool threads, several at once; the cache has its own mutex, never held
//   across a cloud call. A cloud call blocks its thread for the call's time.
// Ownership: the judge is a plain object of its owner (the composition root); the validator
//   context is a borrowed pointer to it and must outlive every endpoint that uses it.
// Errors: judge answers KTRPC_ADMIT_OWNER, KTRPC_ADMIT_USER, or -17 (ZR_EACCES) for a missing
//   token, one the service refuses, or when the service cannot be reached (then nothing is
//   kept, so the next request asks again).
// Why a cache: every request of a remote web client carries its token; answers are kept for at
//   most KTCOREVALTOKEN_KEEP_MS so that a revoked token stops working within that time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/ktrpcserver.h"

enum : int64_t {
    KTCOREVALTOKEN_KEEP_MS = 15 * 60 * 1000,
    KTCOREVALTOKEN_CACHE_MAX = 1024,  // tokens kept; the cache starts afresh beyond
};

struct KTCoreValtokenSettings {
    std::string svcurl;      // the cloud service's RPC endpoint
    std::string ownerToken;  // the signed-in owner's valtoken ("valtoken" of the store), or ""
};

class KTCoreValtokenJudge {
  public:
    // Replaces the settings and forgets every kept answer. Any thread.
    void setSettings(const KTCoreValtokenSettings& settings);
    int judge(const char* valtoken);
    // The validator form for KTRPCAccess: context is the judge.
    static int validate(const char* valtoken, void* context);
    // Fills access's validator with this judge (the trusted subnet is left as it is).
    void fill(KTRPCAccess* access);

  private:
    struct Kept {
        std::string email;  // empty: refused
        int64_t until = 0;
    };
    // The account the token names: 0 with its address, -17 refused, else the call's error.
    int account(const std::string& token, std::string* email);

    std::mutex mutex_;
    KTCoreValtokenSettings settings_;             // guarded by mutex_
    std::unordered_map<std::string, Kept> kept_;  // guarded by mutex_
};
