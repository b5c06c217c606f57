// The microblog feature: the OAuth 1.0a steps, posting, the per-folder notification texts, the
// account commands and the share notifier.
#include "client/ktcore/ktpf_twitter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/ktcore/ktpf_advfeature.h"
#include "core/ktfault.h"
#include "core/ktoauth.h"
#include "core/ktsettings.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char kTag[] = "TWITTR";
// Logged in place of a token, so the log shows whether one is present but not its value.
const char kMask[] = "XXXXXXXXXXXX";
// Upper bound of a whole post in characters, not bytes, with the dots suffix included.
const int kMaxChars = 159;

enum {
    kFaultFailed = KTFAULT_NOT_AVAILABLE,
    kFaultUnknown = KTFAULT_NOT_IMPLEMENTED,
};

// The order matters: clearTokens blanks the first five entries by index and then sets
// "ktpftwitter_ver" itself, so the version has to stay last. The raw token commands walk all six.
const char* const kRawNames[] = {"ktpftwitter_token",        "ktpftwitter_token_secret",
                                 "ktpftwitter_access_token", "ktpftwitter_access_token_secret",
                                 "ktpftwitter_accname",      "ktpftwitter_ver"};

// Repeated posts of one text differ by their suffix; one counter for the whole process.
std::atomic<int> gSuffix{1};

// The property's text in at most room - 1 bytes, never ending inside a character.
std::string readText(KTProperties* store, const std::string& name, size_t room) {
    std::string text = KTSettings__text(store, name.c_str());
    if (text.size() <= room - 1) return text;
    // Here text[cut] is the first byte to be dropped. If it is a continuation byte, the cut moves
    // back to the start of that character and the whole character goes: a one-byte letter followed
    // by a two-byte one, with room 3, starts at cut 2, steps to 1 and keeps just the first letter.
    // The room must be at least 1, since room - 1 is unsigned.
    size_t cut = room - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// A request to the microblog service on behalf of one service's settings store, with the
// consumer pair its "ktpftwitter_ver" selects.
class OAuthContext {
  public:
    OAuthContext(KTProperties* store, const KTPFTwitterSettings& settings)
        : store_(store), settings_(settings) {
        // An empty version, "1" or text that is no number (atoi gives 0) selects pair 0; 2 and
        // above select pair 1. The choice is made once per context, so a version written to the
        // store directly takes effect with the next context.
        const std::string ver = KTSettings__text(store, "ktpftwitter_ver");
        pair_ = !ver.empty() && atoi(ver.c_str()) >= 2 ? 1 : 0;
    }

    // Signs and sends one request; the HTTP status, or the client's negative code.
    int send(const char* method, const char* path, const std::string& token,
             const std::string& tokenSecret, const char* verifier, const char* extraName,
             const char* extraValue, char* answer, size_t answerSize) {
        const bool secure = settings_.scheme == "https";
        // Buffer for genSignature, which returns the length written or a negative code. The string
        // is then shrunk to that length so that c_str() ends where the signed text does.
        std::string signedText(8192, '\0');
        const int n = genSignature(method, secure, settings_.host.c_str(), settings_.port, path,
                                   settings_.consumerKey[pair_].c_str(),
                                   settings_.consumerSecret[pair_].c_str(), token.c_str(),
                                   tokenSecret.c_str(), verifier, signedText.data(),
                                   signedText.size(), extraName, extraValue, 0);
        // A signing failure returns before anything is sent. Callers compare the result with 200,
        // so a negative code takes their ordinary failure path.
        if (n < 0) return n;
        signedText.resize(size_t(n));
        // For a GET the signed text takes the place of the path and there is no body; for any
        // other method the plain path is used and the signed text travels as the body.
        const bool inQuery = strcmp(method, "GET") == 0;
        return makeRequest(method, settings_.scheme.c_str(), settings_.host.c_str(), settings_.port,
                           inQuery ? signedText.c_str() : path,
                           inQuery ? nullptr : signedText.c_str(), answer, answerSize, 5);
    }

    // Forgets the account but keeps the notification texts and last post times, which lie under
    // other property names. The version becomes "2" in the store and pair_ follows at once, so a
    // send later in the same context already signs with the second consumer pair.
    void clearTokens() {
        for (int i = 0; i < 5; ++i) store_->setString(kRawNames[i], "");
        store_->setString("ktpftwitter_ver", "2");
        pair_ = 1;
    }

    // Looks just at the stored access token and sends nothing. A token the service has revoked
    // therefore still counts as authorized until a request fails in a way that clears it, such as
    // a post answered with 401.
    int isAuthorized() {
        const std::string token = readText(store_, "ktpftwitter_access_token", 256);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "isAuthorized: Token: \"%s\" -- \n",
                     token.empty() ? "" : kMask);
        return token.empty() ? kFaultFailed : 0;
    }

    // First step of the sign-in: fetches a temporary token pair that accessToken later trades for
    // the lasting one. Clearing comes first, so a previously linked account is forgotten even if
    // this request fails.
    int requestToken(std::string* token) {
        clearTokens();
        char answer[512] = "";
        const int status =
            send("GET", "/oauth/request_token", "", "", "", "", "", answer, sizeof answer);
        char value[512] = "", secret[512] = "";
        parseToken(value, sizeof value, answer, "oauth_token=");
        parseToken(secret, sizeof secret, answer, "oauth_token_secret=");
        // Both values are stored and the token is handed to the caller before the outcome is
        // checked, so the return code alone tells whether they can be used.
        store_->setString("ktpftwitter_token", value);
        store_->setString("ktpftwitter_token_secret", secret);
        zrlog__print(kTag, ZRLOG_INFO, "getReqToken: Token: \"%s\" -- \n", *value ? kMask : "");
        zrlog__print(kTag, ZRLOG_VERBOSE3, "getReqToken: Token Secret: \"%s\" -- \n",
                     *secret ? kMask : "");
        *token = value;
        return status == 200 && *value && *secret ? 0 : kFaultFailed;
    }

    // Second step of the sign-in: signs with the pair requestToken stored plus the verifier, which
    // the command takes from "pin". An empty verifier leaves the stored pair alone, so the caller
    // can try again; a refused exchange clears it, and the sign-in has to start over with
    // requestToken.
    int accessToken(const char* verifier) {
        if (!verifier || !*verifier) {
            zrlog__print(kTag, ZRLOG_WARNING, "getAccessToken: Missing verifier.\n");
            return kFaultFailed;
        }
        char answer[1024] = "";
        const int status =
            send("GET", "/oauth/access_token", readText(store_, "ktpftwitter_token", 256),
                 readText(store_, "ktpftwitter_token_secret", 256), verifier, "", "", answer,
                 sizeof answer);
        if (status != 200) {
            clearTokens();
            return kFaultFailed;
        }
        char value[512] = "", secret[512] = "";
        parseToken(value, sizeof value, answer, "oauth_token=");
        parseToken(secret, sizeof secret, answer, "oauth_token_secret=");
        // The access pair must be in the store before storeAccountName runs, because that method
        // reads it from there to sign its request. Its result becomes the result of the whole
        // step.
        store_->setString("ktpftwitter_access_token", value);
        store_->setString("ktpftwitter_access_token_secret", secret);
        return storeAccountName();
    }

    // Asks the service who owns the access token and keeps the screen name for is_authorized. A
    // status other than 200 clears the tokens; an answer in which the name cannot be found returns
    // the fault but leaves them stored.
    int storeAccountName() {
        char answer[4096] = "";
        const int status = send("GET", "/account/verify_credentials.xml",
                                readText(store_, "ktpftwitter_access_token", 256),
                                readText(store_, "ktpftwitter_access_token_secret", 256), "", "",
                                "", answer, sizeof answer);
        if (status != 200) {
            zrlog__print(kTag, ZRLOG_WARNING, "storeAccountName: Error getting user info %s.\n",
                         answer);
            clearTokens();
            return kFaultFailed;
        }
        const char* start = strstr(answer, "<screen_name>");
        if (!start) {
            zrlog__print(kTag, ZRLOG_WARNING, "storeAccountName: Error finding name tag: %s. -- \n",
                         "<screen_name>");
            return kFaultFailed;
        }
        // The name is the text between the opening tag and the next '<':
        // "<screen_name>bob</screen_name>" gives "bob". No XML parsing takes place, so entities
        // stay as they were sent.
        start += strlen("<screen_name>");
        const char* end = strchr(start, '<');
        if (!end) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "storeAccountName: Error finding name end tag: %s. -- \n", "<");
            return kFaultFailed;
        }
        const std::string name(start, size_t(end - start));
        const int rc = store_->setString("ktpftwitter_accname", name.c_str());
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "storeAccountName: Putting property: %s = %s. -- \n",
                         "ktpftwitter_accname", name.c_str());
        return rc;
    }

    // Shared by the "post" command, which sends the text without a suffix, and the share notifier,
    // which asks for one. The fileId does not go to the service; it just names the property that
    // receives the time of the post.
    int post(const char* text, const char* fileId, bool suffix) {
        if (!text || !*text) {
            zrlog__print(kTag, ZRLOG_WARNING, "postTweet: Missing tweetText.\n");
            return kFaultFailed;
        }
        int dots = 0;
        if (suffix) {
            // Advanced whatever the post's outcome, 1 to 5 and round again.
            int current = gSuffix.load();
            // A failed exchange reloads current, so the next value is computed afresh and
            // concurrent posts each take their own step of the cycle. The value before the step is
            // used: starting from 1, six posts get 1, 2, 3, 4, 5 and 1 dots.
            while (!gSuffix.compare_exchange_weak(current, current >= 5 ? 1 : current + 1)) {
            }
            dots = current;
        }
        const std::string status = KTPFTwitter__postText(text, dots);
        char answer[1024] = "";
        const int code =
            send("POST", "/statuses/update.xml", readText(store_, "ktpftwitter_access_token", 256),
                 readText(store_, "ktpftwitter_access_token_secret", 256), "", "status",
                 status.c_str(), answer, sizeof answer);
        // The time is kept in whole seconds per folder and written on success alone; has_notify
        // reports it as "lastpost".
        if (code == 200) {
            char now[24];
            snprintf(now, sizeof now, "%d", int(zrtime__getTimeMs() / 1000));
            store_->setString(("ktpftwitter_lastpost_" + std::string(fileId ? fileId : "")).c_str(),
                              now);
            return 0;
        }
        // Only 401 drops the account. Other failures, a negative client code included, keep the
        // tokens so that a later post can still go through.
        if (code == 401) {
            zrlog__print(kTag, ZRLOG_WARNING, "postTweet: No longer authorized.\n");
            clearTokens();
        }
        return kFaultFailed;
    }

  private:
    KTProperties* store_;
    // The store and the settings are borrowed, so a context must not outlive either. Here it is a
    // local of one command or one notification, whose owner holds both. The store must not be
    // null, since clearTokens and the token steps call it directly.
    const KTPFTwitterSettings& settings_;
    int pair_ = 0;
};

// An empty text is a valid value and is how a notification is switched off: has_notify and the
// notifier both read an empty property as "none". A null argument is refused and leaves the stored
// text unchanged.
int setNotifyText(KTProperties* store, const char* folderId, const char* text) {
    if (!folderId || !text) {
        zrlog__print(kTag, ZRLOG_WARNING, "setNotifyText: Missing fileid or notifyTweet.\n");
        return ZR_EINVAL;
    }
    zrlog__print(kTag, ZRLOG_INFO,
                 *text ? "Enabling notification for: \"%s\" -- \n"
                       : "Disabling notification for: \"%s\" -- \n",
                 folderId);
    return store->setString(("ktpftwitter_notify_" + std::string(folderId)).c_str(), text);
}

// The microblog feature of one service. It holds references to the entry and the settings store
// and has its own copy of the settings, so it does not depend on the factory staying alive. All
// account state is in the store, and the object itself keeps just the state word.
class TwitterFeature : public KTSVCFeatureBase {
  public:
    TwitterFeature(IKTSVCMuxService* entry, KTProperties* store,
                   const KTPFTwitterSettings& settings)
        : KTSVCFeatureBase(KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE | KTSVCFEATURE_USERCTRL),
          entry_(KTRef<IKTSVCMuxService>::retain(entry)),
          store_(KTRef<KTProperties>::retain(store)),
          settings_(settings) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int setActive(int on) override {
        setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
        // The answer tells whether the feature is active now, not whether the change was made, so
        // switching it off returns ZR_EINVAL.
        return (getState() & KTSVCFEATURE_ACTIVE) ? 0 : ZR_EINVAL;
    }
    int serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) override;

  private:
    // Clearing the bit in the destructor body logs the deactivation while entry_ is still valid,
    // as members are destroyed after the body.
    ~TwitterFeature() override { setState(0, KTSVCFEATURE_ACTIVE); }
    void onActiveChanged(bool active) override {
        const char* id = entry_ && entry_->getID() ? entry_->getID() : "--";
        zrlog__print(kTag, ZRLOG_INFO,
                     active ? "Activating Twitter Feature on service [%s]\n"
                            : "Deactivating Twitter Feature on service [%s]\n",
                     id);
    }

    KTRef<IKTSVCMuxService> entry_;
    KTRef<KTProperties> store_;
    KTPFTwitterSettings settings_;
};

// Runs one command on the calling thread, including the HTTP request of the commands that need
// one. The feature must be active, unlike for the share notifier, which posts from the same store
// without asking.
int TwitterFeature::serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                                   IKTRPCEnvelope* result) {
    if (!(getState() & KTSVCFEATURE_ACTIVE)) {
        zrlog__print(kTag, ZRLOG_WARNING, " -- SERVICE COMMAND WHILE NOT ACTIVE -- \n");
        return kFaultFailed;
    }
    const char* command = args ? args->getArgument("command") : nullptr;
    // A non-null command implies non-null args, and result is checked here too, so the handlers
    // below use both without a test.
    if (!command || !result) return kFaultFailed;
    zrlog__print(kTag, ZRLOG_INFO, " -- SERVICE COMMAND: \"%s\" -- \n", command);
    // Built anew for each command, so a version changed by an earlier command selects the right
    // consumer pair now.
    OAuthContext oauth(store_.get(), settings_);
    KTProperties* store = store_.get();
    using Command = int (*)(OAuthContext&, KTProperties*, IKTRPCEnvelope*, IKTRPCEnvelope*);
    // The handlers capture nothing, which is what lets them convert to plain function pointers;
    // whatever they need has to come in as an argument.
    static const std::pair<const char*, Command> kCommands[] = {
        {"is_authorized",
         [](OAuthContext& o, KTProperties* s, IKTRPCEnvelope* a, IKTRPCEnvelope* r) {
             // The code is kept and returned last, so the account name and the notification text
             // are filled in even when the answer is "not authorized".
             const int rc = o.isAuthorized();
             const std::string name = readText(s, "ktpftwitter_accname", 64);
             r->setString("accname", name.empty() ? "default" : name.c_str());
             const char* folder = a->getArgument("fileid");
             const std::string text =
                 readText(s, "ktpftwitter_notify_" + std::string(folder ? folder : ""), 160);
             // The caller gets the text without its trailing link, while the stored property keeps
             // it for the notifier to post.
             r->setString("notify_text", KTPFTwitter__notifyTextWithoutLink(text).c_str());
             return rc;
         }},
        {"unauthorize",
         [](OAuthContext& o, KTProperties*, IKTRPCEnvelope*, IKTRPCEnvelope*) {
             o.clearTokens();
             return 0;
         }},
        {"get_req_token",
         [](OAuthContext& o, KTProperties*, IKTRPCEnvelope*, IKTRPCEnvelope* r) {
             std::string token;
             const int rc = o.requestToken(&token);
             // Set on failure as well, with whatever requestToken parsed.
             r->setString("token", token.c_str());
             return rc;
         }},
        {"get_access_token", [](OAuthContext& o, KTProperties*, IKTRPCEnvelope* a,
                                IKTRPCEnvelope*) { return o.accessToken(a->getArgument("pin")); }},
        {"post",
         [](OAuthContext& o, KTProperties*, IKTRPCEnvelope* a, IKTRPCEnvelope*) {
             return o.post(a->getArgument("text"), a->getArgument("fileid"), false);
         }},
        {"set_notify",
         [](OAuthContext&, KTProperties* s, IKTRPCEnvelope* a, IKTRPCEnvelope*) {
             return setNotifyText(s, a->getArgument("fileid"), a->getArgument("text"));
         }},
        {"has_notify",
         [](OAuthContext&, KTProperties* s, IKTRPCEnvelope* a, IKTRPCEnvelope* r) {
             const char* folder = a->getArgument("fileid");
             const std::string id = folder ? folder : "";
             // "1" means a non-empty notification text is stored for the folder. Without "fileid"
             // the lookup uses the bare property prefix.
             r->setString("notify",
                          readText(s, "ktpftwitter_notify_" + id, 160).empty() ? "0" : "1");
             // The number is parsed and printed again, so a folder that was never posted for
             // answers "0" rather than an empty string.
             const std::string last = KTSettings__text(s, ("ktpftwitter_lastpost_" + id).c_str());
             r->setString("lastpost", std::to_string(atoll(last.c_str())).c_str());
             return 0;
         }},
        {"get_raw_tokens",
         [](OAuthContext&, KTProperties* s, IKTRPCEnvelope*, IKTRPCEnvelope* r) {
             // Reads the store without contacting the service. Each value is limited to 1023
             // bytes.
             for (const char* name : kRawNames) r->setString(name, readText(s, name, 1024).c_str());
             return 0;
         }},
        {"set_raw_tokens",
         [](OAuthContext&, KTProperties* s, IKTRPCEnvelope* a, IKTRPCEnvelope*) {
             // An argument that is not given blanks its property, so a caller has to send all six
             // to keep them. Leaving out the version selects the first consumer pair from the next
             // command on.
             for (const char* name : kRawNames) {
                 const char* value = a->getArgument(name);
                 s->setString(name, value ? value : "");
             }
             return 0;
         }},
    };
    for (const auto& [name, run] : kCommands)
        if (strcmp(command, name) == 0) return run(oauth, store, args, result);
    zrlog__print(kTag, ZRLOG_WARNING, " -- INVALID SERVICE COMMAND: \"%s\" -- \n", command);
    return kFaultUnknown;
}

// The entry's extra object as a settings store, with a reference of its own. Empty without an
// entry, without an extra object or when that object is of another type.
KTRef<KTProperties> settingsStoreOf(IKTSVCMuxService* entry) {
    KTRef<IKTObj> extra;
    if (!entry || entry->getExtraObject(extra.put()) != 0) return {};
    return KTRef<KTProperties>::retain(dynamic_cast<KTProperties*>(extra.get()));
}

// Creates one TwitterFeature per service entry, handing each a copy of the settings taken when the
// factory was made. Later changes to the caller's settings do not reach it.
class TwitterFactory : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    explicit TwitterFactory(const KTPFTwitterSettings& settings) : settings_(settings) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int supportsService(IKTSVCMuxService* entry) override {
        // A service without a settings store is turned down, because the tokens and texts have
        // nowhere else to live.
        return settingsStoreOf(entry) ? 0 : ZR_EUNSUPP;
    }
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                      IKTSVCMuxService* entry) override {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        // The store is looked up again rather than taken for granted from supportsService, as the
        // feature uses its store pointer without a null check.
        KTRef<KTProperties> store = settingsStoreOf(entry);
        if (!store) return ZR_EUNSUPP;
        *out = new (std::nothrow) TwitterFeature(entry, store.get(), settings_);
        return *out ? 0 : ZR_ENOMEM;
    }
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        return KTPFFeatureFactory__noDeviceCommand(kTag);
    }

  private:
    KTPFTwitterSettings settings_;
};

// Posts a folder's stored text when the folder is shared. The path runs from the service id
// through the multiplexer to the service's entry, from there to its settings store, and then to
// the same OAuthContext::post the command uses. It holds a reference to the multiplexer for its
// whole life.
class TwitterNotifier : public KTObjImpl<IKTShareNotifier> {
  public:
    // The device id and URL must not be null, since strings are built from them;
    // KTPFTwitterNotifier__new checks this. The id is cut to 36 characters.
    TwitterNotifier(const char* deviceId, const char* serviceUrl, IKTSVCMultiplex* multiplexer,
                    const KTPFTwitterSettings& settings)
        : deviceId_(std::string(deviceId).substr(0, 36)),
          serviceUrl_(serviceUrl),
          mux_(KTRef<IKTSVCMultiplex>::retain(multiplexer)),
          settings_(settings) {}
    int getifc(unsigned, void**) override { return ZR_EUNSUPP; }
    int getKind() override { return 1; }
    // Posts whether or not the service's feature is active.
    int notifyShare(IKTVFS*, const char* serviceId, const char* folderId) override {
        KTRef<IKTSVCMuxService> service;
        if (!serviceId || !folderId || mux_->getService(service.put(), serviceId) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "notifyShare: Unable to get service: \"%s\" -- \n",
                         serviceId ? serviceId : "");
            return 0;
        }
        KTRef<KTProperties> store = settingsStoreOf(service.get());
        if (!store) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "notifyShare: Unable to get properties for service: \"%s\" -- \n",
                         serviceId);
            return 0;
        }
        const std::string text =
            readText(store.get(), "ktpftwitter_notify_" + std::string(folderId), 160);
        // No text means notifications are off for this folder, so nothing is sent or logged.
        if (text.empty()) return 0;
        zrlog__print(kTag, ZRLOG_INFO, "Posting share notification for serviceid:%s fileid:%s\n",
                     serviceId, folderId);
        OAuthContext oauth(store.get(), settings_);
        if (oauth.post(text.c_str(), folderId, true) != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "notifyShare: Error posting tweet. -- \n");
        return 0;
    }

  private:
    std::string deviceId_;
    std::string serviceUrl_;
    KTRef<IKTSVCMultiplex> mux_;
    KTPFTwitterSettings settings_;
};

}  // namespace

std::string KTPFTwitter__postText(const char* text, int dots) {
    // Room for the text once the suffix (a space and the dots) is set aside: with 5 dots 159 - 6
    // leaves 153 characters, and without dots the full 159 are available.
    const int room = kMaxChars - (dots > 0 ? dots + 1 : 0);
    std::string out;
    int chars = 0;
    // The loop stops before copying the first byte of the character that would exceed the room, so
    // the result ends on a whole character. Continuation bytes are copied without being counted,
    // which makes a three-byte character cost one.
    for (const char* p = text ? text : ""; *p; ++p) {
        // A byte that starts a character (not 10xxxxxx) begins the next one.
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80 && ++chars > room) break;
        out += *p;
    }
    // Added after the cut, so a long text cannot push the dots out and make two posts equal again.
    if (dots > 0) out += " " + std::string(size_t(dots), '.');
    return out;
}

// Cuts at the last " http", space included: "New photos http..." becomes "New photos". With two
// links just the last goes, and a text that begins with the link, having no space before it, is
// returned whole.
std::string KTPFTwitter__notifyTextWithoutLink(const std::string& text) {
    const size_t link = text.rfind(" http");
    return link == std::string::npos ? text : text.substr(0, link);
}

// Starts from the defaults of KTPFTwitterSettings and replaces what the store holds. A scheme or
// port that does not parse is logged and the default stays, so the result is 0 whenever out is
// given.
int KTPFTwitter__fillSettings(KTProperties* store, KTPFTwitterSettings* out) {
    if (!out) return ZR_EINVAL;
    *out = KTPFTwitterSettings();
    const std::string scheme = KTSettings__text(store, "ktpftwitter_scheme");
    if (scheme == "http" || scheme == "https")
        out->scheme = scheme;
    else if (!scheme.empty())
        zrlog__print(kTag, ZRLOG_WARNING, "Setting ktpftwitter_scheme: '%s' is no scheme\n",
                     scheme.c_str());
    // Has to follow the scheme and precede the stored port: the scheme decides the default of 443
    // or 80, and a valid "ktpftwitter_port" then overrides it.
    out->port = out->scheme == "https" ? 443 : 80;
    const std::string host = KTSettings__text(store, "ktpftwitter_host");
    if (!host.empty()) out->host = host;
    const std::string port = KTSettings__text(store, "ktpftwitter_port");
    if (!port.empty()) {
        // strtol reports overflow through errno but does not reset it on success, so an old error
        // would otherwise reject a good port.
        errno = 0;
        char* end = nullptr;
        const long value = strtol(port.c_str(), &end, 10);
        // The whole text must be a number from 1 to 65535: "8080" is taken, while "80x", "0" and
        // "65536" are logged and leave the scheme's port.
        if (errno == 0 && !*end && value > 0 && value <= 65535)
            out->port = int(value);
        else
            zrlog__print(kTag, ZRLOG_WARNING, "Setting ktpftwitter_port: '%s' is no port\n",
                         port.c_str());
    }
    // The row is the pair index OAuthContext uses: row 0 serves versions below 2 and row 1 serves
    // 2 and above.
    static const char* const kKeys[2][2] = {
        {"ktpftwitter_consumer_key1", "ktpftwitter_consumer_secret1"},
        {"ktpftwitter_consumer_key2", "ktpftwitter_consumer_secret2"}};
    for (int i = 0; i < 2; ++i) {
        const std::string key = KTSettings__text(store, kKeys[i][0]);
        const std::string secret = KTSettings__text(store, kKeys[i][1]);
        // Key and secret are replaced independently, and an empty property keeps the default of
        // its own slot.
        if (!key.empty()) out->consumerKey[i] = key;
        if (!secret.empty()) out->consumerSecret[i] = secret;
    }
    return 0;
}

int KTPFTwitterFeatureFactory__new(IKTSVCFeatureFactory** out,
                                   const KTPFTwitterSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) TwitterFactory(settings);
    return *out ? 0 : ZR_ENOMEM;
}

int KTPFTwitterNotifier__new(IKTShareNotifier** out, const char* deviceId, const char* serviceUrl,
                             IKTSVCMultiplex* multiplexer, const KTPFTwitterSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // *out is already null here, so a refused call leaves no stale pointer with the caller. The
    // notifier relies on this check, as it uses all three arguments untested.
    if (!deviceId || !serviceUrl || !multiplexer) return ZR_EINVAL;
    *out = new (std::nothrow) TwitterNotifier(deviceId, serviceUrl, multiplexer, settings);
    return *out ? 0 : ZR_ENOMEM;
}
