// zrfswatch: inotify watches over a folder tree.
#include "platform/zrfswatch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/zrerror.h"

namespace {

// Every kind of change to a name or a content below a watched folder.
constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                 IN_MOVE_SELF;

}  // namespace

// One inotify descriptor serves the whole tree. Events name only a watch descriptor and an entry,
// so folders is needed to turn them back into a path. complete starts true and is never set back
// once the watch limit has been met.
struct zrfswatch_s {
    int fd = -1;
    bool complete = true;
    std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path
};

namespace {

// Watches `root` and the folders below it, depth first without recursion (a deep tree must not
// exhaust the stack). Answers 0, or the root's own failure.
int watchTree(zrfswatch_s* watch, const std::string& root) {
    // Folders still to visit, used as a stack. Children are pushed while their parent is read and
    // taken from the back, so memory grows with the folders waiting and not with call depth.
    std::vector<std::string> todo{root};
    bool isRoot = true;
    while (!todo.empty()) {
        std::string folder = std::move(todo.back());
        todo.pop_back();
        // The watch is set before the folder is listed: a subfolder made in between is then either
        // in the listing or reported as an event. The other order could miss it.
        const int wd =
            inotify_add_watch(watch->fd, folder.c_str(), kChangeMask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0) {
            const int error = errno;
            // Noted before the root check, so a new folder that meets the limit during a drain
            // also marks the watch incomplete.
            if (error == ENOSPC) watch->complete = false;
            if (isRoot) return zrerror__fromErrno(error);
            continue;  // gone meanwhile, or unreadable: nothing there to watch
        }
        isRoot = false;
        // inotify answers the same descriptor for a folder it already watches, so a folder moved
        // within the tree gets its new path here instead of a second entry.
        watch->folders[wd] = folder;
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            std::string child = folder + "/" + name;
            bool isFolder = entry->d_type == DT_DIR;
            // Some file systems do not fill in d_type. lstat is used then, so a symbolic link to a
            // folder still does not count as a folder.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                isFolder = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isFolder) todo.push_back(std::move(child));
        }
        closedir(dir);
    }
    return 0;
}

}  // namespace

int zrfswatch__open(zrfswatch_s** out, const char* path) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    if (path == nullptr || *path == '\0') return ZR_EINVAL;
    struct stat st;
    if (stat(path, &st) != 0) return zrerror__fromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return ZR_EINVAL;
    auto* watch = new zrfswatch_s;
    watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->fd < 0) {
        // Saved before the delete, which may change errno.
        const int error = errno;
        delete watch;
        return error == EMFILE ? ZR_ENOSPC : zrerror__fromErrno(error);
    }
    std::string root(path);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const int rc = watchTree(watch, root);
    if (rc != 0) {
        // Closing the descriptor also drops the watches already set on it.
        zrfswatch__close(watch);
        return rc;
    }
    *out = watch;
    return 0;
}

int zrfswatch__getFd(zrfswatch_s* watch) {
    return watch ? watch->fd : -1;
}

bool zrfswatch__isComplete(zrfswatch_s* watch) {
    return watch != nullptr && watch->complete;
}

int zrfswatch__drain(zrfswatch_s* watch) {
    if (watch == nullptr) return ZR_EINVAL;
    alignas(inotify_event) char buffer[64 * 1024];
    int changes = 0;
    for (;;) {
        // The descriptor is non-blocking, so EAGAIN is the normal end of a drain and not a
        // failure.
        const ssize_t got = read(watch->fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return changes;
            return zrerror__fromErrno(errno);
        }
        if (got == 0) return changes;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Advanced before the event is looked at, so each continue below still moves on. len
            // counts the padded name: a 16-byte header with len 16 takes at from 0 to 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                ++changes;
                continue;
            }
            // The kernel has dropped this watch, as after its folder was deleted. The entry goes
            // because the descriptor no longer stands for a folder; it is bookkeeping and not
            // counted as a change.
            if (event->mask & IN_IGNORED) {
                watch->folders.erase(event->wd);
                continue;
            }
            ++changes;
            // Only a folder that appeared needs new watches, and the whole tree below it is walked
            // because it may already have contents. A failure here is not returned, as the folder
            // may be gone again.
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
                event->len > 0) {
                auto parent = watch->folders.find(event->wd);
                if (parent != watch->folders.end())
                    watchTree(watch, parent->second + "/" + event->name);
            }
        }
    }
}

void zrfswatch__close(zrfswatch_s* watch) {
    if (watch == nullptr) return;
    if (watch->fd >= 0) close(watch->fd);
    delete watch;
}
