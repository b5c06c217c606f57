// zrsettings: the shape of every subsystem's settings table, and the runtime's own table.
// Threads: constant data; any thread.
// Ownership: the rows and their texts are static.
// Errors: none.
// Why tables and plain structs: a module gets its settings as a struct that the composition
//   root fills from the property store and hands in again after a property change; no module
//   reads the store itself, so every setting a module obeys is visible at its one entry, and
//   each subsystem's table says in one place what can be set, its default and its unit.
#pragma once

// One setting: its property name, the default as text, the unit and what it means.
struct ZRSettingRow {
    const char* name;
    const char* defaultValue;
    const char* unit;
    const char* meaning;
};

// The runtime's settings. The runtime has no property store: the composition root reads these
// and passes them to the calls named in each meaning.
inline constexpr ZRSettingRow ZRSETTINGS_RUNTIME[] = {
    {"logseverity", "8", "log level", "lines up to this level reach the log (zrlog__setLevel)"},
    {"logmaxbytes", "16777216", "bytes",
     "the log file is rotated before it passes this size; 0 rotates by time only "
     "(ktlogsink__setRotation)"},
    {"logcopies", "1", "files",
     "rotated copies of the log kept beside it, the oldest replaced (ktlogsink__setRotation)"},
    {"zremtype", "epoll", "handler name",
     "the event manager's low handler (zrem__new); an unknown name keeps \"generic\""},
};
