// kturl: endpoint addresses (KTURL: scheme, host, port, path, user, password) parsed from and
//   printed to text, the builders between a cloud service's "/api", "/files" and "/xconnect"
//   paths, and the check whether a local file lies on the mapped cloud drive.
// Threads: a KTURL is a mutable value object: one user at a time while it changes; any number
//   of readers of an unchanging one.
// Ownership: the constructors hand out a new URL with one reference (null after a failure).
//   Getters return borrowed text valid until the part is set again or the object ends; setters
//   copy. toStringObject hands out a new string object.
// Errors: -1 (ZR_EUNSPEC) text that is no URL ("Unable to parse url '%s'\n"), a scheme over 31
//   characters or with other than letters, digits, "+-.", a blank or control byte in host or user
//   information, a bad port or a malformed escape in a file path; -6 (ZR_EINVAL) a local path that
//   cannot be made a file URL; -12 (ZR_ENOSPC) a toString buffer that is too small; -19 (ZR_ENOMEM)
//   no memory.
// Why paths keep their escapes: a URL's path and query travel into request lines, so they are
//   kept as received ("%3F", "%26", "%0D%0A" stay escaped) and printing escapes any blank,
//   control or non-ASCII byte a setter put there; only file URLs hold the decoded local path.
#pragma once

#include <cstdint>

#include "core/ktobj.h"
#include "core/ktstr.h"

// Interface id KTTYPE_IID_IKTURI.
class IKTURI : public IKTObj {
  public:
    // The printed URI as a new string object (null when memory runs out).
    virtual IKTStr* toStringObject() = 0;
    virtual const char* getScheme() = 0;
};

// Interface id KTTYPE_IID_IKTURL.
class IKTURL : public IKTURI {
  public:
    // At most 31 characters are kept.
    virtual int setScheme(const char* scheme) = 0;
    virtual const char* getHost() = 0;
    virtual int setHost(const char* host) = 0;
    // For "file" URLs the decoded local path; for others the path and query as they go into a
    // request line (escapes kept).
    virtual const char* getPath() = 0;
    virtual int setPath(const char* path) = 0;
    virtual unsigned short getPort() = 0;  // 0: none
    virtual int setPort(unsigned short port) = 0;
    virtual const char* getUser() = 0;
    virtual int setUser(const char* user) = 0;
    virtual const char* getPassword() = 0;
    virtual int setPassword(const char* password) = 0;
    // Prints scheme://[user[:password]@]host[:port]path ("/" without a path). The port is
    // printed only with a host and for "file", "http" other than 80, "https" other than 443.
    // Answers the length, or -12 (ZR_ENOSPC) when it does not fit (buf then holds an empty text).
    virtual int toString(char* buf, int len) = 0;
};

// Answers IKTObj, IKTURI and IKTURL (one face).
class KTURL : public KTObjImpl<IKTURL> {
  public:
    KTURL() = default;

    int getifc(unsigned iid, void** out) override;
    IKTStr* toStringObject() override;
    const char* getScheme() override { return scheme_; }
    int setScheme(const char* scheme) override;
    const char* getHost() override { return host_; }
    int setHost(const char* host) override;
    const char* getPath() override { return path_; }
    int setPath(const char* path) override;
    unsigned short getPort() override { return port_; }
    int setPort(unsigned short port) override;
    const char* getUser() override { return user_; }
    int setUser(const char* user) override;
    const char* getPassword() override { return password_; }
    int setPassword(const char* password) override;
    int toString(char* buf, int len) override;

    // Clears every part and parses `text`. "file:///C:/x" keeps the drive-letter form,
    // "file:///home/x" gives the path "/home/x"; "http" without a port gets 80, "https" 443.
    // An IPv6 host is written in brackets. 0 or -1 (ZR_EUNSPEC) (the parts are then cleared).
    int parse(const char* text);

  private:
    ~KTURL() override;
    void clear();

    char scheme_[32] = {};
    char* host_ = nullptr;
    char* path_ = nullptr;
    char* user_ = nullptr;
    char* password_ = nullptr;
    unsigned short port_ = 0;
};

int KTURL__newFromString(KTURL** out, const char* text);
// A copy of every part of `url`. 0, or -19 (ZR_ENOMEM).
int KTURL__newCopy(KTURL** out, IKTURL* url);
// Text beginning "file://" is parsed as it is; an absolute local path becomes a file URL; a
// relative path answers -6 (ZR_EINVAL).
int KTURL__newFromPath(KTURL** out, const char* text);
// Parse `text` and rewrite the path's last element (which must follow at least one other
// character; a trailing "/" is ignored): newAPIURL "/xconnect" to "/api"; newFilesURL "/api" or
// "/xconnect" to "/files"; newXConnectURL "/api" to "/xconnect". Other paths stay as they are.
int KTURL__newAPIURL(const char* text, KTURL** out);
int KTURL__newFilesURL(const char* text, KTURL** out);
int KTURL__newXConnectURL(const char* text, KTURL** out);

// Orders by scheme, host, path, port, user and password; texts byte-wise, null before any
// text. -1, 0 or 1.
int KTURL__compare(IKTURL* a, IKTURL* b);

// The settings of the URL functions, filled by the composition root (KTSettings__fillURL).
struct KTURLSettings {
    // VIRTUAL_DRIVE_MARKER: the entry at a volume's root that marks the mapped cloud drive; an
    // empty name or one holding '/' marks nothing.
    char virtualDriveMarker[129] = ".example.quillbox.qbdrive";
};

// 1 when the file a file URL names lies on a volume whose root (KTFile__volumeRoot) holds the
// cloud drive's marker entry named by the settings, else 0 (also for any other URL).
int KTURL__isOnVirtualDrive(IKTURL* url, const KTURLSettings& settings);
