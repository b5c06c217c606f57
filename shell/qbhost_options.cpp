// qbhost's options and the command socket between instances.
#include "shell/qbhost_options.h"

#include <cstdio>
#include <cstring>

#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "shell/qbhost_ui.h"

namespace {

const char* const kTag = "QBSERVER";

struct OptionRow {
    const char* name;
    QBHostAction action;
};
// An entry matches only as a whole argument with its exact case, so "--ver" is not taken for
// "--version" and the order of the rows does not matter.
const OptionRow kEnding[] = {
    {"--version", QBHOST_VERSION_LONG},
    {"--ver", QBHOST_VERSION_SHORT},
    {"--shutdown", QBHOST_SHUTDOWN},
    {"--runnonelevated", QBHOST_RUN_NONELEVATED},
    {"--unregisterDevice", QBHOST_UNREGISTER_DEVICE},
};

// qbhost_postCommand and qbhost_listenCommands both take their address from here, which is what
// makes the two ends meet.
bool pipeAddress(zrsockaddr_s* address) {
    int length = ZRSOCKADDR_LEN;
    return zrsocket_strtoaddr("xxjl" QBHOST_UI_PIPE, address, &length) == 0;
}

}  // namespace

QBHostOptions qbhost_parseOptions(int argc, const char* const* argv) {
    QBHostOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || strncmp(arg, "--", 2) != 0) continue;
        if (strcmp(arg, "--starthidden") == 0) {
            options.startHidden = true;
        } else if (strcmp(arg, "--uipath") == 0 || strcmp(arg, "--signinpath") == 0) {
            // As the last argument the option has no value and is dropped. Otherwise the next
            // argument is consumed whatever it looks like: "--uipath --ver" stores "--ver" as the
            // path and leaves the action at QBHOST_RUN.
            if (i + 1 >= argc) continue;
            (arg[2] == 'u' ? options.uipath : options.signinpath) = argv[++i];
        } else if (options.action == QBHOST_RUN) {
            // Reached only while no action is set, so with "--ver --shutdown" the first one stays.
            for (const OptionRow& row : kEnding)
                if (strcmp(arg, row.name) == 0) options.action = row.action;
        }
    }
    return options;
}

std::string qbhost_versionText(QBHostAction action) {
    char text[256];
    if (action == QBHOST_VERSION_LONG)
        snprintf(text, sizeof text, "Version:    %s [%s]\nBuild Date: %s\n", QBHOST_VERSION,
                 QBHOST_ENGINE_VERSION, QBHOST_BUILD_DATE);
    else
        snprintf(text, sizeof text, "%s\n", QBHOST_VERSION);
    return text;
}

int qbhost_postCommand(int command) {
    zrsockaddr_s address;
    if (!pipeAddress(&address)) return ZR_EINVAL;
    zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, ZRSOCKET_STREAM, 0);
    if (s == ZRSOCKET_INVALID) return ZR_EUNSPEC;
    int rc = zrsocket_connect(s, &address, ZRSOCKADDR_LEN);
    if (rc == 0) {
        char line[16];
        int n = snprintf(line, sizeof line, "%d\n", command);
        // A partly sent line counts as a failure, because the reader accepts nothing but the
        // complete number and its newline.
        rc = zrsocket_send(s, line, static_cast<size_t>(n), 0) == n ? 0 : ZR_ECONNRESET;
    } else {
        // Whatever the reason the connect failed, the caller hears that no instance is listening.
        rc = ZR_ENOENT;
    }
    zrsocket_close(s);
    return rc;
}

zrsocket_t qbhost_listenCommands() {
    zrsockaddr_s address;
    if (!pipeAddress(&address)) return ZRSOCKET_INVALID;
    zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, ZRSOCKET_STREAM, 0);
    if (s == ZRSOCKET_INVALID) return s;
    int rc = zrsocket_bind(s, &address, ZRSOCKADDR_LEN);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot listen for other instances: %d (%s)\n", rc,
                     zrerror__name(rc));
        zrsocket_close(s);
        return ZRSOCKET_INVALID;
    }
    int on = 1;
    zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &on, sizeof on);
    return s;
}

// Collects bytes until a newline, the end of the stream or a full buffer, then compares the whole
// text with the two accepted commands. The connection stays open for the caller to close.
int qbhost_readCommand(zrsocket_t connection, int ms) {
    char line[16];
    size_t used = 0;
    // One byte is held back for the terminator written after the loop, so at most 15 bytes are
    // read.
    while (used < sizeof line - 1) {
        zrsocket_pollfd_s entry = {connection, ZRSOCKET_POLLIN, 0};
        if (zrsocket_poll(&entry, 1, ms) <= 0) return ZR_ETIMEDOUT;
        int n = zrsocket_recv(connection, line + used, sizeof line - 1 - used, 0);
        // Nothing was there to read after all, so the loop goes back to waiting in poll.
        if (n == ZR_EAGAIN) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (memchr(line, '\n', used)) break;
    }
    line[used] = '\0';
    // Comparing text instead of parsing a number keeps the match strict: "114\n" is accepted,
    // while "114" cut off before its newline or "0114\n" is not.
    for (int command : {QBHOST_MENU_OPEN, QBHOST_MENU_SHUTDOWN}) {
        char expected[16];
        snprintf(expected, sizeof expected, "%d\n", command);
        if (strcmp(line, expected) == 0) return command;
    }
    zrlog__print(kTag, ZRLOG_WARNING, "Ignored a message from another instance (%zu bytes)\n",
                 used);
    return ZR_EINVAL;
}

void qbhost_closeCommands(zrsocket_t socket) {
    // The socket's file goes with it.
    zrsocket_close(socket);
}
