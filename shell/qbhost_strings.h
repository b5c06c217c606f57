// qbhost_strings: the desktop's texts (string ids 201 to 212 and the tray menu) per web UI
//   language folder.
// Threads: read-only tables; any thread.
// Ownership: the tables are static.
// Errors: none; a folder without texts answers its language's row, else English.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

struct QBHostTexts {
    const char* folder;       // "" for English, the top folder
    const char* strings[12];  // ids 201 to 212
    // 111 state, 112 registered to (name, then "unregistered"), 113 version, 114 open,
    // 115 web access, 116 help, 117 check for update, 118 shutdown
    const char* menu[8];
};

const QBHostTexts& qbhost_texts(const std::string& folder);
// Every row, English first (for the tests that check each language).
const QBHostTexts* qbhost_allTexts(size_t* count);
// The pattern with each "%s" replaced by the next value ("" once the values run out).
std::string qbhost_fill(const char* pattern, std::initializer_list<std::string> values);
