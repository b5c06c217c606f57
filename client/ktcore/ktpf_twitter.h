// ktpf_twitter: the microblog notification feature (log tag "TWITTR"): links a microblog account
//   to a shared folder service through OAuth 1.0a (request token, the user's approval, access
//   token), posts statuses, keeps a notification text per shared folder, and posts that text
//   when the share monitor reports the folder (KTPFTwitterNotifier).
// Threads: commands run on the RPC pool threads, notifications on the share monitor's job
//   thread; each blocks its thread for the microblog requests. The service's settings store
//   serialises its own reads and writes; the post suffix counter is atomic.
// Ownership: the __new functions hand out one reference. A feature holds its service entry and
//   the entry's settings store; the notifier holds the multiplexer until its last dnref.
// Errors: commands answer 0, 806 (KTFAULT_NOT_AVAILABLE) while inactive, without "command", on
//   any failed or refused microblog request, and when no account is linked; -6 (ZR_EINVAL) for
//   "set_notify" without folder or text; 602 (KTFAULT_NOT_IMPLEMENTED) for unknown commands and
//   device commands; createFeature -16 (ZR_EUNSUPP) for an entry without settings store.
// Why the secrets are settings: the consumer pairs default to the built-in registrations and can
//   be replaced without a new build; no token or secret is ever logged in the clear.
#pragma once

#include <string>

#include "client/ktcore/ktsharemon.h"
#include "client/ktcore/ktsvc_plex.h"
#include "core/ktproperties.h"

// Where the microblog service is and who the system is to it; filled by the composition root.
struct KTPFTwitterSettings {
    std::string scheme = "https";                     // "ktpftwitter_scheme": "http" or "https"
    std::string host = "microblog.quillbox.example";  // "ktpftwitter_host"
    int port = 443;                                   // "ktpftwitter_port"
    // The two application registrations ("ktpftwitter_consumer_key1", "..._secret1", "..._key2",
    // "..._secret2"); "ktpftwitter_ver" of a service chooses one.
    std::string consumerKey[2] = {"Jk4Ws9PbLx2Qm7Vt3Rz", "Pd3Gx7Lk1Tz5Vq9Mb2Wn6"};
    std::string consumerSecret[2] = {"Mb7pQz3LwX9tRk2JvN5cHf8DsYg4WoE1aTiU6nZe",
                                     "Hq8Zn2Vc5Xb1Lm7Kp4Ts9Wd3Fg6Jy0Rt2Nv5Bx8Qa1C"};
};

// Fills `out` from the process-wide store (absent values keep the defaults; a port that is no
// number from 1 to 65535 and a scheme other than "http"/"https" are logged and ignored). 0, -6
// (ZR_EINVAL) without out.
int KTPFTwitter__fillSettings(KTProperties* store, KTPFTwitterSettings* out);

// The factory "twitter" with one reference. 0, -6 (ZR_EINVAL) without out, -19 (ZR_ENOMEM).
int KTPFTwitterFeatureFactory__new(IKTSVCFeatureFactory** out, const KTPFTwitterSettings& settings);

// The share notifier that posts a folder's notification text, with one reference. The
// multiplexer is referenced. 0, -6 (ZR_EINVAL) without out, device id, URL or multiplexer.
int KTPFTwitterNotifier__new(IKTShareNotifier** out, const char* deviceId, const char* serviceUrl,
                             IKTSVCMultiplex* multiplexer, const KTPFTwitterSettings& settings);

// The post text of `text` with the suffix `dots` (0: none, 1 to 5 dots after a blank): at most
// 159 characters in all, cut at a character boundary of the UTF-8 text.
std::string KTPFTwitter__postText(const char* text, int dots);
// The notification text as "is_authorized" answers it: cut at the last " http", else whole.
std::string KTPFTwitter__notifyTextWithoutLink(const std::string& text);
