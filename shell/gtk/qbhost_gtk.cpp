#include "shell/gtk/qbhost_gtk.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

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
const char* const kBridgePath = "/qbcall/";
const char* const kBridgeBase = "res://qbhost.exe/qbcall";

}  // namespace

struct QBHostDesktop {
    QBHostDesktopSetup setup;
    GtkWidget* mainWindow = nullptr;
    GtkWidget* signinWindow = nullptr;
    WebKitWebView* mainView = nullptr;
    WebKitWebView* signinView = nullptr;
    GtkStatusIcon* tray = nullptr;
    std::string prefsURL, signinURL;
    bool startHidden = false;
    QBServerScript* script = nullptr;
    QBHostUpgrade* upgrade = nullptr;
    GDBusConnection* bus = nullptr;
    guint notification = 0;  // the id of the upgrade notification on the bus
    guint actionSignal = 0;
    guint upgradeTimer = 0;
    int exitCode = 0;
    std::atomic<int> goJobs[2] = {0, 0};  // web access, help
};

namespace {

bool signedIn(QBHostDesktop* d) {
    std::string token;
    return d->setup.core->getValtoken(&token) == 0;
}

void navigate(WebKitWebView* view, const char* which, const std::string& url) {
    zrlog__print(kTag, ZRLOG_INFO, "%s->Navigate('%.*s')\n", which, 255, url.c_str());
    webkit_web_view_load_uri(view, url.c_str());
}

void showPreferences(QBHostDesktop* d) {
    if (d->startHidden && gtk_widget_get_visible(d->signinWindow)) d->startHidden = false;
    gtk_widget_hide(d->signinWindow);
    navigate(d->mainView, "Prefs", d->prefsURL);
    if (d->startHidden) {
        d->startHidden = false;
        return;
    }
    gtk_window_present(GTK_WINDOW(d->mainWindow));
}

void showSignIn(QBHostDesktop* d) {
    gtk_widget_hide(d->mainWindow);
    navigate(d->signinView, "Login", d->signinURL);
    gtk_window_present(GTK_WINDOW(d->signinWindow));
}

struct ShowRequest {
    QBHostDesktop* desktop;
    int what;
};

gboolean onShowRequest(gpointer data) {
    ShowRequest* request = static_cast<ShowRequest*>(data);
    if (request->what == QBSERVER_UI_PREFERENCES)
        showPreferences(request->desktop);
    else if (request->what == QBSERVER_UI_SIGNIN)
        showSignIn(request->desktop);
    delete request;
    return G_SOURCE_REMOVE;
}

// ---- the "res" scheme: the carried pages and the bridge ------------------------------------

void finishText(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finishMissing(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// "/qbcall/<n>/<method>" with the query "a=..&a=..": only from a page that may see the bridge.
void answerBridge(QBHostDesktop* d, WebKitURISchemeRequest* request, const std::string& path) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!qbhost_isBridgeOrigin(page, "")) {
        zrlog__print(kTag, ZRLOG_WARNING, "Bridge call refused for a page of another origin\n");
        return finishMissing(request);
    }
    std::string rest = path.substr(strlen(kBridgePath));
    size_t slash = rest.find('/');
    std::string method = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* query = strchr(uri, '?');
    std::vector<std::string> args;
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool own = uri && (qbhost_isBridgeOrigin(uri, d->setup.options.uipath) ||
                       qbhost_isBridgeOrigin(uri, d->setup.options.signinpath) ||
                       strncmp(uri, "about:", 6) == 0);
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

gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

GtkWidget* newWindow(QBHostDesktop* d, const char* windowClass, int width, int height,
                     WebKitWebView** view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_wmclass(GTK_WINDOW(window), windowClass, windowClass);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string source = QBServerScript__pageScript({}, kBridgeBase);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* web = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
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

int chooseFolder(void* arg, const char* title, std::string* path) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(arg);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title, GTK_WINDOW(d->mainWindow), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    int rc = -1;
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
        GtkWidget* widget = item.id == 0 ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(item.text.c_str());
        if (item.isDefault) {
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
    runCommand(static_cast<QBHostDesktop*>(data), QBHOST_CMD_OPEN);
}

struct GoJob {
    QBHostDesktop* desktop;
    int kind;  // 0 web access, 1 help
};

gboolean onGoURL(gpointer data) {
    char* url = static_cast<char*>(data);
    if (qbhost_openWebURL(url) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Not opening a go URL that is not http or https\n");
    g_free(url);
    return G_SOURCE_REMOVE;
}

gpointer goJob(gpointer data) {
    GoJob* job = static_cast<GoJob*>(data);
    QBServerKTCore* core = job->desktop->setup.core;
    KTRef<IKTStr> url(job->kind == 0 ? core->getWebAccessURL() : core->getHelpURL());
    if (url) g_idle_add(onGoURL, g_strdup(url->getString()));
    job->desktop->goJobs[job->kind]--;
    delete job;
    return nullptr;
}

// One job of a kind at a time: a second choice while one runs does nothing.
void queueGoJob(QBHostDesktop* d, int kind) {
    if (d->goJobs[kind]++ != 0) {
        d->goJobs[kind]--;
        return;
    }
    g_thread_unref(g_thread_new("GOURL", goJob, new GoJob{d, kind}));
}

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
            if (!d->upgrade->upgradeURL().empty())
                d->upgrade->openUpgradeURL();
            else
                d->upgrade->askedByUser();
            break;
        case QBHOST_MENU_SHUTDOWN:
            d->exitCode = 0;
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
    g_variant_get(reply, "(u)", &d->notification);
    g_variant_unref(reply);
}

void onNotificationAction(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    guint id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id != 0 && id == d->notification && d->upgrade) d->upgrade->openUpgradeURL();
}

// The balloon: a desktop notification whose default action opens the upgrade URL.
void notify(QBHostDesktop* d, int titleId, int textId, bool withAction) {
    if (!d->bus) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (withAction) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", qbhost_string(203, d->setup.language));
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    std::string title = std::string(qbhost_string(titleId, d->setup.language)).substr(0, 63);
    std::string text = std::string(qbhost_string(textId, d->setup.language)).substr(0, 255);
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
    zrsocket_t connection = zrsocket_accept(d->setup.commands, nullptr, nullptr);
    if (connection == ZRSOCKET_INVALID) return G_SOURCE_CONTINUE;
    int command = qbhost_readCommand(connection, 1000);
    zrsocket_close(connection);
    if (command == QBHOST_CMD_OPEN || command == QBHOST_CMD_QUIT) runCommand(d, command);
    return G_SOURCE_CONTINUE;
}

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
    while (zrsocket_recv(static_cast<QBHostDesktop*>(data)->setup.wake, buf, sizeof buf, 0) > 0) {
    }
    return checkQuit(data);
}

gboolean onUpgradeTimer(gpointer data) {
    QBHostDesktop* d = static_cast<QBHostDesktop*>(data);
    int next = d->upgrade->onTimer();
    d->upgradeTimer = next >= 0 ? g_timeout_add(static_cast<guint>(next), onUpgradeTimer, d) : 0;
    return G_SOURCE_REMOVE;
}

}  // namespace

QBHostDesktop* qbhost_desktopOpen(const QBHostDesktopSetup& setup) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    QBHostDesktop* d = new QBHostDesktop;
    d->setup = setup;
    d->startHidden = setup.options.startHidden;
    QBServerScriptHost host;
    host.store = setup.store;
    host.machine = setup.machine;
    host.language = setup.language;
    host.arg = d;
    host.openURL = openURL;
    host.userFolder = userFolder;
    host.chooseFolder = chooseFolder;
    d->script = new QBServerScript(setup.core, host);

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
    navigate(d->signinView, "Login", d->signinURL);

    d->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (d->bus)
        d->actionSignal = g_dbus_connection_signal_subscribe(
            d->bus, nullptr, "org.freedesktop.Notifications", "ActionInvoked",
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            onNotificationAction, d, nullptr);
    return d;
}

void qbhost_desktopShow(void* desktop, int what) {
    g_idle_add(onShowRequest, new ShowRequest{static_cast<QBHostDesktop*>(desktop), what});
}

void qbhost_desktopUpgrade(void* desktop, int what, const char*) {
    g_idle_add(onUpgradeNote, new UpgradeNote{static_cast<QBHostDesktop*>(desktop), what});
}

int qbhost_desktopRun(QBHostDesktop* d, QBHostUpgrade* upgrade, int firstCheckMs) {
    d->upgrade = upgrade;
    std::vector<guint> sources;
    if (d->setup.commands != ZRSOCKET_INVALID)
        sources.push_back(
            g_unix_fd_add(zrsocket_getDescriptor(d->setup.commands), G_IO_IN, onCommand, d));
    if (d->setup.wake != ZRSOCKET_INVALID)
        sources.push_back(g_unix_fd_add(zrsocket_getDescriptor(d->setup.wake), G_IO_IN, onWake, d));
    else
        sources.push_back(g_timeout_add(500, checkQuit, d));
    d->upgradeTimer = g_timeout_add(static_cast<guint>(firstCheckMs), onUpgradeTimer, d);
    gtk_main();
    for (guint source : sources) g_source_remove(source);
    if (d->upgradeTimer) g_source_remove(d->upgradeTimer);
    d->upgrade = nullptr;
    return d->exitCode;
}

void qbhost_desktopClose(QBHostDesktop* d) {
    if (!d) return;
    if (d->bus) {
        if (d->actionSignal) g_dbus_connection_signal_unsubscribe(d->bus, d->actionSignal);
        g_object_unref(d->bus);
    }
    g_object_unref(d->tray);
    gtk_widget_destroy(d->mainWindow);
    gtk_widget_destroy(d->signinWindow);
    delete d->script;
    delete d;
}
