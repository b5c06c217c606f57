// qbhost_resources: the web UI's files (ui/ of the source tree) carried inside the program and
//   looked up as the "res" scheme asks for them.
// Threads: read-only tables; any thread.
// Ownership: answers point into the program's static data.
// Errors: qbhost_findResource answers -3 (ZR_ENOENT) for a name the program does not carry.
// Why the fallback: a language folder holds only its string table; its pages, scripts, styles
//   and images are the top folder's.
#pragma once

#include <cstddef>
#include <string>

// One carried file (the generated table of embed_ui.cmake).
struct QBHostEmbedded {
    const char* name;  // lower case, relative to the source tree ("ui/signin.html")
    const unsigned char* data;
    size_t size;
};

struct QBHostResource {
    const unsigned char* data = nullptr;
    size_t size = 0;
    const char* mimeType = "application/octet-stream";
};

// The resource of a URL path ("/ui/de/signin.html"): case-insensitive, "\" read as "/", a file
// missing in a language folder taken from the top folder. 0 or -3 (ZR_ENOENT).
int qbhost_findResource(const std::string& path, QBHostResource* out);
// As qbhost_findResource, but a file of that (lower-case) name under `folder` (the test hook
// "testuidir"; "" for none) comes first; *data holds its bytes. 0 or -3 (ZR_ENOENT).
int qbhost_readResource(const std::string& folder, const std::string& path, std::string* data,
                        const char** mimeType);
