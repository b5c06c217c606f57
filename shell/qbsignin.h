// qbsignin: signing the user in with e-mail and password as the sign-in page does (log tag
//   "LOGIN"): the form's checks, the cloud call "loginUser" on the service API URL, and the
//   finish that stores the valtoken and hands it to the engine wrapper, which registers the PC.
// Threads: blocking network call on the caller's thread; any thread.
// Ownership: nothing is kept; the store and the wrapper are borrowed.
// Errors: 0 signed in; the QBSIGNIN_* answers below say which line the sign-in form shows.
// Why the valtoken never reaches a log: it is the user's credential; lines that name it show it
//   masked, and it is kept only in the user's store (a 0600 file in a 0700 folder).
#pragma once

#include <string>

class KTProperties;
class QBServerKTCore;

enum {
    QBSIGNIN_EMAIL_REQUIRED = 1,     // not an e-mail address
    QBSIGNIN_PASSWORD_REQUIRED = 2,  // empty password
    QBSIGNIN_NETWORK_FAILURE = 3,    // no answer, or an answer without a fault code
    QBSIGNIN_REFUSED = 4,            // the cloud service refused the credentials (a fault code)
};

// The client identifier sent with "loginUser" (22 letters and digits).
#define QBSIGNIN_CLIENT_ID "QbPcDesktop2015Client1"

struct QBSignInResult {
    int answer = 0;        // 0 or QBSIGNIN_*
    int faultCode = 0;     // the cloud's fault code for QBSIGNIN_REFUSED
    std::string valtoken;  // after 0
};

// The page's address rule: a local part, "@", a domain of letters, digits and "-" labels with a
// last label of at least two letters.
bool QBSignIn__isEmail(const char* email);
// Checks the form and calls "loginUser" (email, password, client_id, screenname) at serviceURL.
QBSignInResult QBSignIn__signIn(const std::string& serviceURL, const char* email,
                                const char* password, const char* screenname);
// Stores the valtoken as "valtoken" in the user's store, then starts the wrapper's sign-in. The
// store's or the wrapper's code.
int QBSignIn__finish(KTProperties* store, QBServerKTCore* core, const char* valtoken);
