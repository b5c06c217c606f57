// ktfsserver: the two default handlers of the HTTP server: the pseudo file server, which serves
//   only "/crossdomain.xml", and the folder file server, which serves a web folder (the "uipath"
//   setting) as a static site with caching headers, index pages, a 404 page, precompressed ".gz"
//   siblings, an optional Basic credential and optional per-host settings; entity tags,
//   conditional requests and one byte range as every file server answers them (net/kthttpfile).
// Threads: handle runs on pool threads, several at once; the servers are read-only after
//   creation.
// Ownership: the __new calls give one reference; texts and tables are copied.
// Errors: the constructors answer 0 (-6 without out). handle answers 0 and puts every failure
//   into the status (400 a refused path, 401, 404, 405, and 304, 412, 416 as net/kthttpfile says).
// Why paths are checked twice: the decoded request path is refused when it holds "..", a NUL, a
//   backslash or an encoded separator, and every file (".html", ".gz" and "404.html" included)
//   is then opened beneath the root, so that no symbolic link leads out of the web folder.
#pragma once

#include "core/kthttpifc.h"

// One row of the per-host table; absent texts are null.
struct KTFSServerHost_s {
    const char* host;  // compared with the request's "Host" header (case-sensitive)
    const char* prefix;
    const char* root;
    const char* credential;
    const char* siteVerification;  // content of the "google-site-verification" meta element
};

int KTPseudoFileServer__new(IKTHTTPServerHandler** out);

// prefix: removed from the request path before it is mapped to root (may be null). A null root
// answers 404 to every request.
int KTFSServer__new(IKTHTTPServerHandler** out, const char* prefix, const char* root);
int KTFSServer__newWithAuth(IKTHTTPServerHandler** out, const char* prefix, const char* root,
                            const char* credential);
int KTFSServer__newWithTable(IKTHTTPServerHandler** out, const char* prefix, const char* root,
                             const KTFSServerHost_s* table, int count);
