// zrmime: MIME types by file name or extension, and the extension of a type, from one table.
// Threads: pure lookups in a constant table; any thread.
// Ownership: the texts answered are static and never freed.
// Errors: none: an unknown extension answers "application/octet-stream", an unknown type null.
#pragma once

// The type of the text after the last '.'; "application/octet-stream" without one.
const char* zrmime__typeForPath(const char* path);
// Case-insensitive; "application/octet-stream" for an unknown extension.
const char* zrmime__typeForExtension(const char* extension);
// The extension of the first row with this type, or null.
const char* zrmime__extensionForType(const char* type);
