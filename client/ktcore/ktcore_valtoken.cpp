// The valtoken judge: the owner's token, then the cloud service's getUser with a short cache.
#include "client/ktcore/ktcore_valtoken.h"

#include <strings.h>

#include "core/ktfault.h"
#include "core/ktrpcgeneric.h"
#include "core/kturl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {
// Decides whether a caller's token is the owner's, another user's or refused. An endpoint reaches
// validate through the access struct that fill prepared; validate hands over to judge, which turns
// tokens into account addresses with account, from kept_ or by a cloud call. Settings and cache
// share mutex_, which is free during that call, so two threads may ask about the same token at
// once.
const char kTag[] = "VALTOK";
}  // namespace

void KTCoreValtokenJudge::setSettings(const KTCoreValtokenSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    kept_.clear();
}

void KTCoreValtokenJudge::fill(KTRPCAccess* access) {
    access->validateValtoken = &KTCoreValtokenJudge::validate;
    access->validatorContext = this;
}

int KTCoreValtokenJudge::validate(const char* valtoken, void* context) {
    return context ? static_cast<KTCoreValtokenJudge*>(context)->judge(valtoken) : ZR_EACCES;
}

int KTCoreValtokenJudge::account(const std::string& token, std::string* email) {
    const int64_t now = zrtime__getTicks();
    std::string svcurl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = kept_.find(token);
        // The lifetime counts from before the service was asked: with 900000 ms, an answer
        // requested at tick 1000 serves up to tick 900999.
        if (it != kept_.end() && it->second.until > now) {
            *email = it->second.email;
            return email->empty() ? int(ZR_EACCES) : 0;
        }
        svcurl = settings_.svcurl;
    }
    KTRef<KTURL> url;
    KTRef<KTRPCGeneric> rpc;
    int rc = KTURL__newFromString(url.put(), svcurl.c_str());
    if (rc == 0) rc = KTRPCGeneric__new(url.get(), rpc.put());
    if (rc == 0) rc = KTRPCGeneric__call(rpc.get(), "getUser", "valtoken", token.c_str(), nullptr);
    // A refusal is kept as an empty address, so a repeated bad token costs no new cloud call;
    // other errors return before the cache is touched.
    if (rc == ZR_EFAULT && rpc->getErrorCode() == KTFAULT_NOT_AUTHORIZED) {
        email->clear();
    } else if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Could not check a valtoken with the service: %d\n", rc);
        return rc;
    } else {
        KTRef<IKTMap> user(rpc->getArgmentMap("user"));
        const char* address = user ? user->getString("email") : nullptr;
        *email = address ? address : "";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= size_t(KTCOREVALTOKEN_CACHE_MAX)) kept_.clear();
    kept_[token] = Kept{*email, now + KTCOREVALTOKEN_KEEP_MS};
    return email->empty() ? int(ZR_EACCES) : 0;
}

int KTCoreValtokenJudge::judge(const char* valtoken) {
    if (!valtoken || !*valtoken) return ZR_EACCES;
    std::string owner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owner = settings_.ownerToken;
    }
    const std::string token = valtoken;
    if (!owner.empty() && token == owner) return KTRPC_ADMIT_OWNER;
    std::string email;
    if (account(token, &email) != 0) return ZR_EACCES;
    std::string ownerEmail;
    // Another token may name the owner's account too, so the addresses are compared, ignoring
    // case. If the owner's own lookup fails, the caller counts as a user.
    if (!owner.empty() && account(owner, &ownerEmail) == 0 &&
        strcasecmp(ownerEmail.c_str(), email.c_str()) == 0)
        return KTRPC_ADMIT_OWNER;
    return KTRPC_ADMIT_USER;
}
