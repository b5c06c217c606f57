// Signing in with e-mail and password, and handing the valtoken to the engine wrapper.
#include "shell/qbsignin.h"

#include <cstring>

#include "core/ktproperties.h"
#include "core/ktrpcgeneric.h"
#include "core/kturl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "shell/qbserver_ktcore.h"

namespace {

const char* const kTag = "LOGIN";

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool QBSignIn__isEmail(const char* email) {
    if (!email) return false;
    const char* at = strrchr(email, '@');
    if (!at || at == email) return false;
    for (const char* p = email; p < at; ++p)
        if (*p <= ' ' || *p == '@') return false;
    const char* domain = at + 1;
    const char* lastDot = strrchr(domain, '.');
    if (!lastDot || lastDot == domain) return false;
    // Labels of letters, digits and '-', none empty; the last one letters only, two or more.
    const char* label = domain;
    for (const char* p = domain;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (p == label) return false;
            if (*p == '\0') break;
            label = p + 1;
        } else if (!isLabelChar(*p)) {
            return false;
        }
    }
    size_t tld = strlen(lastDot + 1);
    if (tld < 2) return false;
    for (const char* p = lastDot + 1; *p; ++p)
        if (!isLetter(*p)) return false;
    return true;
}

QBSignInResult QBSignIn__signIn(const std::string& serviceURL, const char* email,
                                const char* password, const char* screenname) {
    QBSignInResult result;
    if (!QBSignIn__isEmail(email)) {
        result.answer = QBSIGNIN_EMAIL_REQUIRED;
        return result;
    }
    if (!password || !*password) {
        result.answer = QBSIGNIN_PASSWORD_REQUIRED;
        return result;
    }
    KTRef<KTURL> url;
    KTRef<KTRPCGeneric> rpc;
    // Each step runs only while rc is 0, so an early failure reaches the code below with rpc
    // possibly still empty.
    int rc = KTURL__newFromString(url.put(), serviceURL.c_str());
    if (rc == 0) rc = KTRPCGeneric__new(url.get(), rpc.put());
    if (rc == 0)
        rc = KTRPCGeneric__call(rpc.get(), "loginUser", "email", email, "password", password,
                                "client_id", QBSIGNIN_CLIENT_ID, "screenname",
                                screenname ? screenname : "", nullptr);
    const char* valtoken = rc == 0 ? rpc->getArgmentByName("valtoken") : nullptr;
    // An rc of 0 is not enough: a missing or empty valtoken falls through to the failure answers.
    // The std::string takes a copy, so the result does not depend on rpc, which is released on
    // return.
    if (valtoken && *valtoken) {
        result.valtoken = valtoken;
        zrlog__print(kTag, ZRLOG_INFO, "LOGIN: Signed in as '%s'\n", email);
        return result;
    }
    int code = rpc ? rpc->getErrorCode() : -1;
    // A refusal needs both the fault rc and a positive code; the -1 used without an rpc can never
    // pass for one.
    if (rc == ZR_EFAULT && code > 0) {
        result.answer = QBSIGNIN_REFUSED;
        result.faultCode = code;
        zrlog__print(kTag, ZRLOG_WARNING, "LOGIN: Sign-in of '%s' refused %d %d\n", email, rc,
                     code);
    } else {
        result.answer = QBSIGNIN_NETWORK_FAILURE;
        zrlog__print(kTag, ZRLOG_WARNING, "LOGIN: Sign-in of '%s' failed %d %d\n", email, rc, code);
    }
    return result;
}

// Stores before starting: a negative store code returns early, so no login thread runs on a
// valtoken that was not kept.
int QBSignIn__finish(KTProperties* store, QBServerKTCore* core, const char* valtoken) {
    if (!store || !core || !valtoken || !*valtoken) return ZR_EINVAL;
    int rc = store->setString("valtoken", valtoken);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "LOGIN: Cannot keep the sign-in: %d\n", rc);
        return rc;
    }
    return core->startLoginThread(valtoken);
}
