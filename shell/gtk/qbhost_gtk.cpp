/*
 * Runs the desktop side of the host on the GTK main loop: a preferences and a sign-in window with
 * web views, a tray icon, notifications and the bridge through which pages call native code.
 * QBHostDesktop carries the shared state, and requests to show a window or report an upgrade are
 * posted to the loop as idle callbacks. Page loads queue in pending until the loop runs and the
 * service's certificate has been checked. The order of calls is qbhost_desktopOpen,
 * qbhost_desktopRun, then qbhost_desktopClose, which needs the loop's context once more to end a
 * running check.
 */
#include "shell/gtk/qbhost_gtk.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/ktcore/ktcore_main.h"
#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "shell/qbhost_resources.h"
#include "shell/qbhost_ui.h"
#include "shell/qbhost_upgrade.h"
#include "shell/qbserver_ktcore.h"
#include "shell/qbserver_script.h"

// GtkStatusIcon and the window class hint are the toolkit's deprecated calls; they are the ones
// an XEmbed tray and a window search by class still understand.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char* const kTag = "QBSERVER";
const char* const kTitle = "Quillbox PC";
// This is the path part of kBridgeBase with a closing slash. Pages get the base in their injected
// script and onResRequest recognises calls by this path, so the two must change together.
const char* const kBridgePath = "/qbcall/";
const char* const kBridgeBase = "res://qbhost.exe/qbcall";
// Bounds on the certificates folder: it is the engine's configuration, read on every page load.
const int kAuthorityFilesMax = 256;
// One mebibyte; a larger file is skipped, not read in part.
const goffset kAuthorityFileSizeMax = 1 << 20;
// Queued page loads wait while the check runs, so this also limits how long an unresponsive server
// holds them up.
const guint kTrustCheckTimeoutS = 10;

struct TrustCheck;

// A page load held back until the service's certificate has been looked at.
struct PendingLoad {
    // Borrowed: the view belongs to its window, which lives until qbhost_desktopClose.
    WebKitWebView* view;
    // Used for the log only and not copied, so it must be a string that outlives the load, such as
    // a literal.
    const char* which;
    std::string url;
};

}  // namespace

struct QBHostDesktop {
    // A copy of the caller's structure, but the objects its pointers name, such as core, stay the
    // caller's and must outlive the desktop.
    QBHostDesktopSetup setup;
    GtkWidget* mainWindow = nullptr;
    GtkWidget* signinWindow = nullptr;
    WebKitWebView* mainView = nullptr;
    WebKitWebView* signinView = nullptr;
    GtkStatusIcon* tray = nullptr;
    std::string prefsURL, signinURL;
    // Lets the first showPreferences load its page without presenting the window; that call uses
    // the flag up.
    bool startHidden = false;
    QBServerScript* script = nullptr;
    // Borrowed, and set only while qbhost_desktopRun runs; code that can be reached outside of it
    // must test for null.
    QBHostUpgrade* upgrade = nullptr;
    GDBusConnection* bus = nullptr;
    guint notification = 0;  // the id of the upgrade notification on the bus
    guint actionSignal = 0;
    // 0 when no timer is pending, so that qbhost_desktopRun removes only a source that still
    // exists.
    guint upgradeTimer = 0;
    int exitCode = 0;
    // Atomic because goJob counts down on its own thread while the loop's thread counts up.
    std::atomic<int> goJobs[2] = {0, 0};  // web access, help
    bool running = false;                 // the loop runs: the engine's settings are known
    // Not owned: the check deletes itself in onTrustChecked, which clears this pointer first.
    TrustCheck* trustCheck = nullptr;     // the service certificate's check under way
    std::vector<PendingLoad> pending;     // loads that wait for it
};

namespace {

// Signed in means that the engine can hand out a token; the token itself is thrown away.
bool signedIn(QBHostDesktop* d) {
    std::string token;
    return d->setup.core->getValtoken(&token) == 0;
}

// ---- the cloud service's certificate --------------------------------------------------------
// The pages call the cloud service (the engine's service URL) themselves. The web view knows the
// system's authorities only; the engine trusts those of its certificates folder. So before a page
// loads, the service's server is asked for its certificate, which is checked against each
// authority of that folder (chain, dates, host name); a certificate that holds is allowed for that
// host alone, and the web view keeps verifying everything else as before.

struct TrustCheck {
    // Passed as user data to the asynchronous connection, so it may be deleted only once that has
    // called back. A null desktop tells the callback that there is nothing left to update.
    QBHostDesktop* desktop = nullptr;  // null once the desktop closed
    std::string host;
    GCancellable* cancel = g_cancellable_new();
    // The host and port the certificate has to be valid for.
    GSocketConnectable* identity = nullptr;
    std::vector<GTlsCertificate*> authorities;
    // The server's own certificate, with a reference held here; null as long as no authority of
    // the folder has vouched for it.
    GTlsCertificate* accepted = nullptr;
    bool* done = nullptr;  // set when the check has ended (the desktop's close waits for it)
    // Setting the flag here releases the wait in qbhost_desktopClose, whose stack holds the
    // variable.
    ~TrustCheck() {
        if (done) *done = true;
        g_object_unref(cancel);
        if (identity) g_object_unref(identity);
        for (GTlsCertificate* c : authorities) g_object_unref(c);
        if (accepted) g_object_unref(accepted);
    }
};

// Every certificate of the PEM files of the folder (an OpenSSL hashed folder's links name the
// same files again, which does no harm).
std::vector<GTlsCertificate*> readAuthorities(const std::string& folder) {
    // The caller gets a reference to each certificate. A missing or empty folder gives an empty
    // list, which startTrustCheck takes as a reason not to check at all.
    std::vector<GTlsCertificate*> found;
    GDir* dir = folder.empty() ? nullptr : g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir) return found;
    int files = 0;
    while (const char* name = g_dir_read_name(dir)) {
        // Counts directory entries of every kind, not just certificates, so a huge folder cannot
        // stall the page load.
        if (++files > kAuthorityFilesMax) break;
        char* path = g_build_filename(folder.c_str(), name, nullptr);
        GStatBuf st;
        // g_stat follows links, so a link to a regular file passes, while folders, pipes and
        // devices are never opened as certificates.
        if (g_stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kAuthorityFileSizeMax) {
            GList* list = g_tls_certificate_list_new_from_file(path, nullptr);
            for (GList* l = list; l; l = l->next) found.push_back(G_TLS_CERTIFICATE(l->data));
            // Frees only the list; the references to its certificates have moved into found. An
            // unreadable file gives a null list and adds nothing.
            g_list_free(list);
        }
        g_free(path);
    }
    g_dir_close(dir);
    return found;
}

void loadPending(QBHostDesktop* d) {
    std::vector<PendingLoad> loads;
    // Taking the whole queue first means that a load queued during this loop goes into a fresh
    // list instead of disturbing the iteration.
    loads.swap(d->pending);
    for (const PendingLoad& load : loads) {
        zrlog__print(kTag, ZRLOG_INFO, "%s->Navigate('%.*s')\n", load.which, 255, load.url.c_str());
        webkit_web_view_load_uri(load.view, load.url.c_str());
    }
}

// Only called when the system's authorities do not vouch for the server.
gboolean onServiceCertificate(GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags,
                              gpointer data) {
    TrustCheck* check = static_cast<TrustCheck*>(data);
    for (GTlsCertificate* authority : check->authorities) {
        // 0 means that no error flag is set. Each authority is tried alone, and the first that
        // holds for this identity is enough.
        if (g_tls_certificate_verify(peer, check->identity, authority) == 0) {
            // A client may try more than one connection, so the reference from an earlier
            // acceptance is given up before the new one is stored.
            if (check->accepted) g_object_unref(check->accepted);
            check->accepted = G_TLS_CERTIFICATE(g_object_ref(peer));
            return TRUE;
        }
    }
    return FALSE;
}

void onTrustEvent(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                  GIOStream* connection, gpointer data) {
    // This event comes before the handshake, with the TLS connection as its stream; a handler
    // connected any later would miss the certificate's signal.
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection))
        g_signal_connect(connection, "accept-certificate", G_CALLBACK(onServiceCertificate), data);
}

// Runs exactly once per check, whether it connected, failed, timed out or was cancelled, and is
// where the client and the check are freed.
void onTrustChecked(GObject* source, GAsyncResult* result, gpointer data) {
    TrustCheck* check = static_cast<TrustCheck*>(data);
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    // Only the handshake was of interest, so a connection that came about is closed without
    // sending a request.
    if (connection) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    // Null after qbhost_desktopClose; then only the cleanup below remains to be done.
    QBHostDesktop* d = check->desktop;
    if (d) {
        // Tested before the error: a certificate that was accepted is used even if the connection
        // failed afterwards. Neither branch runs when the system's authorities were enough.
        if (check->accepted) {
            webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(),
                                                              check->accepted, check->host.c_str());
            zrlog__print(kTag, ZRLOG_INFO,
                         "Pages trust the certificate of '%s': its authority is in the "
                         "certificates folder\n",
                         check->host.c_str());
        } else if (error) {
            zrlog__print(kTag, ZRLOG_WARNING, "Certificate of '%s' not checked: %s\n",
                         check->host.c_str(), error->message);
        }
        // Cleared before the loads so that a later navigate can start a check of its own. The
        // pages load whatever the outcome was, as the web view still verifies the server itself.
        d->trustCheck = nullptr;
        loadPending(d);
    }
    g_clear_error(&error);
    g_object_unref(source);
    delete check;
}

// Starts the check of the service's certificate; false when there is nothing to check (no https
// service URL, no authority in the folder).
bool startTrustCheck(QBHostDesktop* d) {
    // On true the check is under way and onTrustChecked will run the pending loads; on false
    // nothing was started and the caller has to load them.
    const std::string& url = d->setup.core->getServiceURL();
    char* scheme = nullptr;
    char* host = nullptr;
    gint port = -1;
    bool https =
        g_uri_split_network(url.c_str(), G_URI_FLAGS_NONE, &scheme, &host, &port, nullptr) &&
        scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && *host;
    // Copied before host is freed below; if the URL did not parse, scheme and host are still null
    // and g_free accepts that.
    std::string name = https ? host : "";
    g_free(scheme);
    g_free(host);
    if (!https) return false;
    // The parser answers -1 for a URL without a port, and 443 is the port of https.
    if (port <= 0) port = 443;
    TrustCheck* check = new TrustCheck;
    check->desktop = d;
    check->host = name;
    check->authorities = readAuthorities(KTCore__getSettings().certsFolder);
    // Nothing has been started yet, so the check can simply be deleted here; past the asynchronous
    // call only its callback may do that.
    if (check->authorities.empty()) {
        delete check;
        return false;
    }
    check->identity = g_network_address_new(name.c_str(), static_cast<guint16>(port));
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, kTrustCheckTimeoutS);
    g_socket_client_set_tls(client, TRUE);
    g_signal_connect(client, "event", G_CALLBACK(onTrustEvent), check);
    // Marks the check as running, so that further navigate calls only queue their loads.
    d->trustCheck = check;
    g_socket_client_connect_to_host_async(client, name.c_str(), static_cast<guint16>(port),
                                          check->cancel, onTrustChecked, check);
    return true;
}

// Loads the page once the service's certificate has been looked at (a check per load: the
// service may have changed its certificate since).
void navigate(QBHostDesktop* d, WebKitWebView* view, const char* which, const std::string& url) {
    // A view has at most one waiting load and the newest wins: two calls for the same view while a
    // check runs lead to one load, of the second URL.
    for (auto it = d->pending.begin(); it != d->pending.end(); ++it) {
        if (it->view == view) {
            d->pending.erase(it);
            break;
        }
    }
    d->pending.push_back(PendingLoad{view, which, url});
    // Queued only: qbhost_desktopRun or onTrustChecked will pick the load up.
    if (!d->running || d->trustCheck) return;
    if (!startTrustCheck(d)) loadPending(d);
}

void showPreferences(QBHostDesktop* d) {
    // A visible sign-in window means the user is already at work with the program, so the
    // preferences should appear after all. This has to be asked before the window is hidden on the
    // next line.
    if (d->startHidden && gtk_widget_get_visible(d->signinWindow)) d->startHidden = false;
    gtk_widget_hide(d->signinWindow);
    navigate(d, d->mainView, "Prefs", d->prefsURL);
    if (d->startHidden) {
        d->startHidden = false;
        return;
    }
    gtk_window_present(GTK_WINDOW(d->mainWindow));
}

// The two windows take turns. Because this one becomes visible, a following showPreferences drops
// startHidden and presents its window.
void showSignIn(QBHostDesktop* d) {
    gtk_widget_hide(d->mainWindow);
    navigate(d, d->signinView, "Login", d->signinURL);
    gtk_window_present(GTK_WINDOW(d->signinWindow));
}

// Carries a request into the loop; allocated by qbhost_desktopShow and deleted by onShowRequest.
struct ShowRequest {
    QBHostDesktop* desktop;
    int what;
};

gboolean onShowRequest(gpointer data) {
    ShowRequest* request = static_cast<ShowRequest*>(data);
    // Any other value is dropped without a message.
    if (request->what == QBSERVER_UI_PREFERENCES)
        showPreferences(request->desktop);
    else if (request->what == QBSERVER_UI_SIGNIN)
        showSignIn(request->desktop);
    delete request;
    return G_SOURCE_REMOVE;
}

// ---- the "res" scheme: the carried pages and the bridge ------------------------------------

void finishText(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
    // The bytes are copied, as the web view may read the stream after this function has returned
    // and body is gone.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Every request has to be finished in one way or another. A refused bridge call gets the same "not
// found" as a missing page.
void finishMissing(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// "/qbcall/<n>/<method>" with the query "a=..&a=..": only from a page that may see the bridge.
void answerBridge(QBHostDesktop* d, WebKitURISchemeRequest* request, const std::string& path) {
    // Relies on onResRequest having matched the "/qbcall/" prefix. The page is judged by the
    // address its view shows, and a request without a view counts as no page.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!qbhost_isBridgeOrigin(page, "")) {
        zrlog__print(kTag, ZRLOG_WARNING, "Bridge call refused for a page of another origin\n");
        return finishMissing(request);
    }
    // For "/qbcall/7/name" the rest is "7/name" and the method "name". The number is not used, and
    // without a second slash the method is empty.
    std::string rest = path.substr(strlen(kBridgePath));
    size_t slash = rest.find('/');
    std::string method = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // The arguments come from the full address, since the request's path has no query, and they
    // reach the parser still percent-encoded.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* query = strchr(uri, '?');
    std::vector<std::string> args;
    // A query that does not parse is still answered with JSON, so the page's script receives an
    // error code and not a failed load.
    if (QBServerScript__parseQuery(query ? query + 1 : "", &args) != 0)
        return finishText(request, QBServerScript__answer(QBSCRIPT_BADPARAMCOUNT, ""),
                          "application/json");
    std::string json;
    uint32_t code = d->script->invoke(method, args, &json);
    finishText(request, QBServerScript__answer(code, json), "application/json");
}

void onResRequest(WebKitURISchemeRequest* request, gpointer arg) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(arg);
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    // Answers null for a malformed escape or an encoded null byte, and the text is then empty.
    char* path = g_uri_unescape_string(rawPath ? rawPath : "", nullptr);
    std::string text = path ? path : "";
    g_free(path);
    if (text.compare(0, strlen(kBridgePath), kBridgePath) == 0)
        return answerBridge(d, request, text);
    std::string data;
    const char* type = nullptr;
    if (qbhost_readResource(d->setup.testUIDir, text, &data, &type) != 0)
        return finishMissing(request);
    finishText(request, data, type);
}

// Pages of our own and of the given page's origin stay in the window; anything else goes to the
// user's browser when it is http or https, and nowhere otherwise.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    // FALSE leaves the decision to the web view. A response decision is a different type, so the
    // navigation cast below must not see it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool own = uri && (qbhost_isBridgeOrigin(uri, d->setup.options.uipath) ||
                       qbhost_isBridgeOrigin(uri, d->setup.options.signinpath) ||
                       strncmp(uri, "about:", 6) == 0);
    // Only a navigation inside the view may stay. A request for a new window is refused here even
    // for our own pages and goes through qbhost_openWebURL.
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri && qbhost_openWebURL(uri) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Not opening a page that is not http or https\n");
    return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
    return TRUE;  // the pages are windows of the program: no browser menu
}

// TRUE keeps GTK from destroying the window, so closing it only hides it; the same window and page
// are presented again later and the program goes on.
gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

// The window comes back hidden, with only the web view inside it marked as shown. *view is
// borrowed from the window and goes away with it.
GtkWidget* newWindow(QBHostDesktop* d, const char* windowClass, int width, int height,
                     WebKitWebView** view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_wmclass(GTK_WINDOW(window), windowClass, windowClass);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script runs before any script of the page and only in the top frame, so embedded
    // frames do not get it.
    std::string source = QBServerScript__pageScript({}, kBridgeBase);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* web = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    // As the window cannot be resized by the user, the size asked for here becomes the size of its
    // content.
    gtk_widget_set_size_request(web, width, height);
    g_signal_connect(web, "decide-policy", G_CALLBACK(onDecidePolicy), d);
    g_signal_connect(web, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    gtk_container_add(GTK_CONTAINER(window), web);
    gtk_widget_show(web);
    *view = WEBKIT_WEB_VIEW(web);
    return window;
}

// ---- the bridge's desktop side -------------------------------------------------------------

int openURL(void*, const char* url) {
    return qbhost_openWebURL(url);
}

// Answers an empty string for an unknown kind, for a folder the user has not configured and for
// one that does not exist on disk.
std::string userFolder(void*, const char* kind) {
    struct Row {
        const char* kind;
        GUserDirectory dir;
    };
    static const Row kRows[] = {
        {"music", G_USER_DIRECTORY_MUSIC},     {"pictures", G_USER_DIRECTORY_PICTURES},
        {"videos", G_USER_DIRECTORY_VIDEOS},   {"documents", G_USER_DIRECTORY_DOCUMENTS},
        {"desktop", G_USER_DIRECTORY_DESKTOP},
    };
    for (const Row& row : kRows) {
        if (strcmp(row.kind, kind) != 0) continue;
        const char* path = g_get_user_special_dir(row.dir);
        if (path && g_file_test(path, G_FILE_TEST_IS_DIR)) return path;
    }
    return "";
}

// Answers 0 with *path set, or -1 with *path untouched when the user cancels.
int chooseFolder(void* arg, const char* title, std::string* path) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(arg);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title, GTK_WINDOW(d->mainWindow), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    int rc = -1;
    // Runs a nested main loop: timers, tray and socket handlers keep firing while the page's call
    // waits here.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (chosen) {
            *path = chosen;
            rc = 0;
        }
        g_free(chosen);
    }
    gtk_widget_destroy(dialog);
    return rc;
}

// ---- the tray ------------------------------------------------------------------------------

void runCommand(QBHostDesktop* d, int command);

// Reads back the id that onTrayPopup stored on the item.
void onMenuItem(GtkMenuItem* item, gpointer data) {
    int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "qbcommand"));
    runCommand(static_cast<QBHostDesktop*>(data), command);
}

gboolean destroyWidget(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    return G_SOURCE_REMOVE;
}

// A menu is deactivated before its chosen item is activated: destroying it at once would
// disconnect the item's handler, and no choice would ever be carried out.
void onTrayMenuDone(GtkMenuShell* menu, gpointer) {
    g_idle_add(destroyWidget, menu);
}

// The menu is built anew for each popup, so state, screen name and upgrade entry are those of this
// moment; onTrayMenuDone disposes of it.
void onTrayPopup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    QBHostTrayFacts facts;
    facts.state = static_cast<int>((d->setup.core->getStatus() & QBSERVER_STATE_MASK) >>
                                   QBSERVER_STATE_SHIFT);
    facts.signedIn = signedIn(d);
    facts.screenName = d->setup.core->getScreenName();
    facts.upgradeKnown = d->upgrade && !d->upgrade->upgradeURL().empty();
    facts.language = d->setup.language;
    GtkWidget* menu = gtk_menu_new();
    for (const QBHostMenuItem& item : qbhost_trayMenu(facts)) {
        // Id 0 marks a separator, which has no label and gets no handler.
        GtkWidget* widget = item.id == 0 ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(item.text.c_str());
        if (item.isDefault) {
            // The text is escaped, so a label such as "A & B" cannot break the markup around it.
            char* markup = g_markup_printf_escaped("<b>%s</b>", item.text.c_str());
            gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(widget))), markup);
            g_free(markup);
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        g_object_set_data(G_OBJECT(widget), "qbcommand", GINT_TO_POINTER(item.id));
        if (item.id != 0) g_signal_connect(widget, "activate", G_CALLBACK(onMenuItem), d);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(onTrayMenuDone), nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
}

void onTrayActivate(GtkStatusIcon*, gpointer data) {
    runCommand(static_cast<QBHostDesktop*>(data), QBHOST_MENU_OPEN);
}

// Allocated by queueGoJob and deleted by goJob at the end of its thread.
struct GoJob {
    QBHostDesktop* desktop;
    int kind;  // 0 web access, 1 help
};

// Back on the loop's thread; takes over the copied string and frees it.
gboolean onGoURL(gpointer data) {
    char* url = static_cast<char*>(data);
    if (qbhost_openWebURL(url) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Not opening a go URL that is not http or https\n");
    g_free(url);
    return G_SOURCE_REMOVE;
}

// Runs on a thread of its own, so windows and tray stay responsive while the engine is asked for
// the address.
gpointer goJob(gpointer data) {
    GoJob* job = static_cast<GoJob*>(data);
    QBServerKTCore* core = job->desktop->setup.core;
    KTRef<IKTStr> url(job->kind == 0 ? core->getWebAccessURL() : core->getHelpURL());
    // The string is copied because url is released when this function returns, possibly before the
    // loop gets to the callback.
    if (url) g_idle_add(onGoURL, g_strdup(url->getString()));
    // Opens the way for the next job of this kind, so it comes after the last use of the engine.
    job->desktop->goJobs[job->kind]--;
    delete job;
    return nullptr;
}

// One job of a kind at a time: a second choice while one runs does nothing.
void queueGoJob(QBHostDesktop* d, int kind) {
    // Testing and claiming are one atomic step. The first choice sees 0 and starts; a second sees
    // 1, takes its own count back and leaves; the job's end brings the counter to 0.
    if (d->goJobs[kind]++ != 0) {
        d->goJobs[kind]--;
        return;
    }
    // Nobody joins the thread: giving up the handle lets it free itself when it ends.
    g_thread_unref(g_thread_new("GOURL", goJob, new GoJob{d, kind}));
}

// The common entry for the tray menu, a click on the icon and the command socket; it runs on the
// loop's thread, as it touches widgets.
void runCommand(QBHostDesktop* d, int command) {
    switch (command) {
        case QBHOST_MENU_OPEN:
            if (signedIn(d))
                showPreferences(d);
            else
                showSignIn(d);
            break;
        case QBHOST_MENU_WEBACCESS:
            queueGoJob(d, 0);
            break;
        case QBHOST_MENU_HELP:
            queueGoJob(d, 1);
            break;
        case QBHOST_MENU_UPGRADE:
            if (!d->upgrade) break;
            // With a known address the page opens right away; otherwise the choice is passed on as
            // a check the user asked for.
            if (!d->upgrade->upgradeURL().empty())
                d->upgrade->openUpgradeURL();
            else
                d->upgrade->askedByUser();
            break;
        case QBHOST_MENU_SHUTDOWN:
            d->exitCode = 0;
            // Only ends the loop; qbhost_desktopRun then cleans up and returns exitCode.
            gtk_main_quit();
            break;
        default:
            break;
    }
}

// ---- notifications -------------------------------------------------------------------------

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        zrlog__print(kTag, ZRLOG_WARNING, "Desktop notification not shown: %s\n",
                     error ? error->message : "(NULL)");
        g_clear_error(&error);
        return;
    }
    // Every notification shown replaces the id, so an action counts only for the latest one.
    g_variant_get(reply, "(u)", &d->notification);
    g_variant_unref(reply);
}

void onNotificationAction(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    guint id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // The signal also reports notifications of other programs, so the id has to match ours; 0
    // means that none has been shown. The action string is borrowed from parameters and needs no
    // freeing.
    if (id != 0 && id == d->notification && d->upgrade) d->upgrade->openUpgradeURL();
}

// The balloon: a desktop notification whose default action opens the upgrade URL.
void notify(QBHostDesktop* d, int titleId, int textId, bool withAction) {
    // Without a session bus, notifications are silently left out.
    if (!d->bus) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (withAction) {
        // The list holds pairs of a key and its label; "default" is the key for a click on the
        // notification itself.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", qbhost_string(203, d->setup.language));
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    std::string title = std::string(qbhost_string(titleId, d->setup.language)).substr(0, 63);
    std::string text = std::string(qbhost_string(textId, d->setup.language)).substr(0, 255);
    // Does not wait for the answer: onNotified receives it in the loop. Building the parameters
    // uses up both builders, and the 0 asks for a new notification, not the replacement of an
    // older one.
    g_dbus_connection_call(
        d->bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", kTitle, 0u, "dialog-information", title.c_str(),
                      text.c_str(), &actions, &hints, 10000),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onNotified, d);
}

struct UpgradeNote {
    QBHostDesktop* desktop;
    int what;
};

// Only the note about a found upgrade can be clicked; every other value shows the second message
// without an action.
gboolean onUpgradeNote(gpointer data) {
    UpgradeNote* note = static_cast<UpgradeNote*>(data);
    if (note->what == QBHOST_UPGRADE_FOUND)
        notify(note->desktop, 202, 201, true);
    else
        notify(note->desktop, 212, 211, false);
    delete note;
    return G_SOURCE_REMOVE;
}

// ---- the loop ------------------------------------------------------------------------------

gboolean onCommand(gint, GIOCondition, gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    // Takes one connection per call; others still waiting keep the descriptor readable, so the
    // loop calls again.
    zrsocket_t connection = zrsocket_accept(d->setup.commands, nullptr, nullptr);
    if (connection == ZRSOCKET_INVALID) return G_SOURCE_CONTINUE;
    int command = qbhost_readCommand(connection, 1000);
    zrsocket_close(connection);
    // Other programs can only open the window or shut the host down this way; any other command is
    // ignored.
    if (command == QBHOST_MENU_OPEN || command == QBHOST_MENU_SHUTDOWN) runCommand(d, command);
    return G_SOURCE_CONTINUE;
}

// Shared by the wake socket and the 500 ms timer. It keeps its source alive even after asking the
// loop to quit, as qbhost_desktopRun removes the sources itself.
gboolean checkQuit(gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    int code = 0;
    if (d->setup.shouldQuit && d->setup.shouldQuit(&code)) {
        d->exitCode = code;
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
}

gboolean onWake(gint, GIOCondition, gpointer data) {
    char buf[16];
    // Emptied completely, or the watch would fire again at once; several wakes thus end in one
    // check. The socket must be non-blocking, since the last recv finds nothing to read.
    while (zrsocket_recv(static_cast<QBHostDesktop*>(data)->setup.wake, buf, sizeof buf, 0) > 0) {
    }
    return checkQuit(data);
}

gboolean onUpgradeTimer(gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    int next = d->upgrade->onTimer();
    // Each timer fires once and sets up its successor with the delay onTimer answered: 5000 means
    // again in five seconds, a negative value means no further checks. The upgrade object must not
    // be null here.
    d->upgradeTimer = next >= 0 ? g_timeout_add(static_cast<guint>(next), onUpgradeTimer, d) : 0;
    return G_SOURCE_REMOVE;
}

}  // namespace

QBHostDesktop* qbhost_desktopOpen(const QBHostDesktopSetup& setup) {
    // Null means that GTK found no display to work with; nothing has been allocated at that point.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    QBHostDesktop* d = new QBHostDesktop;
    d->setup = setup;
    d->startHidden = setup.options.startHidden;
    QBServerScriptHost host;
    host.store = setup.store;
    host.machine = setup.machine;
    host.language = setup.language;
    // Comes back as the first argument of the three functions below, and chooseFolder turns it
    // into the desktop again.
    host.arg = d;
    host.openURL = openURL;
    host.userFolder = userFolder;
    host.chooseFolder = chooseFolder;
    d->script = new QBServerScript(setup.core, host);

    // Registered before any page loads, since our pages and their bridge calls both use this
    // scheme. The handler keeps d, so requests may only come while the desktop exists.
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "res", onResRequest, d,
                                           nullptr);
    d->mainWindow = newWindow(d, "QUILLBOX_SERVER", 674, 470, &d->mainView);
    d->prefsURL = qbhost_pageURL(setup.options.uipath, setup.language, "preferences.html");
    d->signinWindow = newWindow(d, "QUILLBOX_SERVER_LOGIN", 480, 363, &d->signinView);
    if (!setup.options.startHidden) gtk_widget_show(d->signinWindow);

    d->tray = gtk_status_icon_new_from_icon_name("network-server");
    gtk_status_icon_set_title(d->tray, kTitle);
    g_signal_connect(d->tray, "popup-menu", G_CALLBACK(onTrayPopup), d);
    g_signal_connect(d->tray, "activate", G_CALLBACK(onTrayActivate), d);

    d->signinURL = qbhost_pageURL(setup.options.signinpath, setup.language, "signin.html");
    // Loaded once the loop runs (qbhost_desktopRun): the engine's settings are known then.
    navigate(d, d->signinView, "Login", d->signinURL);

    // Stays null when there is no session bus; the desktop then works without notifications.
    d->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (d->bus)
        d->actionSignal = g_dbus_connection_signal_subscribe(
            d->bus, nullptr, "org.freedesktop.Notifications", "ActionInvoked",
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            onNotificationAction, d, nullptr);
    return d;
}

// Can be called from any thread, because g_idle_add only queues the request for the loop.
void qbhost_desktopShow(void* desktop, int what) {
    g_idle_add(onShowRequest, new ShowRequest{static_cast<QBHostDesktop*>(desktop), what});
}

// Posted like a show request; the third argument is not used.
void qbhost_desktopUpgrade(void* desktop, int what, const char*) {
    g_idle_add(onUpgradeNote, new UpgradeNote{static_cast<QBHostDesktop*>(desktop), what});
}

int qbhost_desktopRun(QBHostDesktop* d, QBHostUpgrade* upgrade, int firstCheckMs) {
    d->upgrade = upgrade;
    // Ids of the sources that keep running until they are removed after the loop.
    std::vector<guint> sources;
    if (d->setup.commands != ZRSOCKET_INVALID)
        sources.push_back(
            g_unix_fd_add(zrsocket_getDescriptor(d->setup.commands), G_IO_IN, onCommand, d));
    // With a wake socket the quit question is asked when somebody writes to it; without one it is
    // asked twice a second.
    if (d->setup.wake != ZRSOCKET_INVALID)
        sources.push_back(g_unix_fd_add(zrsocket_getDescriptor(d->setup.wake), G_IO_IN, onWake, d));
    else
        sources.push_back(g_timeout_add(500, checkQuit, d));
    // firstCheckMs must not be negative: the cast would turn it into a delay of weeks.
    d->upgradeTimer = g_timeout_add(static_cast<guint>(firstCheckMs), onUpgradeTimer, d);
    d->running = true;
    // Starts the load that qbhost_desktopOpen queued, which had to wait until running was set.
    if (!d->pending.empty() && !d->trustCheck && !startTrustCheck(d)) loadPending(d);
    gtk_main();
    d->running = false;
    // These handlers always ask to continue, so their ids are still valid here; the upgrade timer
    // may have stopped and is tested separately.
    for (guint source : sources) g_source_remove(source);
    if (d->upgradeTimer) g_source_remove(d->upgradeTimer);
    d->upgrade = nullptr;
    return d->exitCode;
}

// Accepts null. Call it after qbhost_desktopRun has returned, on the same thread.
void qbhost_desktopClose(QBHostDesktop* d) {
    if (!d) return;
    // The pending connection still holds the check, so it cannot be deleted here. It is detached,
    // cancelled and waited for; detached, its callback loads no page into windows about to go.
    if (TrustCheck* check = d->trustCheck) {
        // The check ends (cancelled) in the loop; it frees itself there.
        check->desktop = nullptr;
        d->trustCheck = nullptr;
        bool done = false;
        check->done = &done;
        g_cancellable_cancel(check->cancel);
        while (!done) g_main_context_iteration(nullptr, TRUE);
    }
    if (d->bus) {
        if (d->actionSignal) g_dbus_connection_signal_unsubscribe(d->bus, d->actionSignal);
        g_object_unref(d->bus);
    }
    g_object_unref(d->tray);
    gtk_widget_destroy(d->mainWindow);
    gtk_widget_destroy(d->signinWindow);
    // Deleted after the windows, because their pages call into it through the bridge.
    delete d->script;
    delete d;
}

// The entry point under an unmangled name. The version and both structure sizes let a caller
// compare its own layout before it uses any of the functions; the table is filled on the first
// call and stays valid.
extern "C" __attribute__((visibility("default"))) const QBHostDesktopCalls* qbhost_desktopCalls() {
    static const QBHostDesktopCalls kCalls = [] {
        QBHostDesktopCalls calls;
        calls.version = QBHOST_VERSION;
        calls.setupSize = sizeof(QBHostDesktopSetup);
        calls.callsSize = sizeof(QBHostDesktopCalls);
        calls.open = qbhost_desktopOpen;
        calls.show = qbhost_desktopShow;
        calls.run = qbhost_desktopRun;
        calls.upgrade = qbhost_desktopUpgrade;
        calls.close = qbhost_desktopClose;
        return calls;
    }();
    return &kCalls;
}
