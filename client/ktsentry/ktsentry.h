// ktsentry: the watchdog that keeps one command line running: it starts the first of its
//   command lines that starts, and starts it again whenever it ends, except with exit code 123
//   (the code of an instance that found another one running, or that was told to stop).
// Threads: one; the child is waited for on the calling thread.
// Ownership: the child belongs to the watch until it ends; a child still running when the
//   watchdog itself is killed goes on in its own process group.
// Errors: ktsentry__splitCommandLine answers 0 or -6 (ZR_EINVAL) (an unterminated quote, or no
//   word at all); ktsentry__run answers the program's exit code (1 when nothing could start).
// Why a back-off after quick deaths: a program that fails right after each start would
//   otherwise be restarted in a tight loop and hold a core; one that ran for a while is started
//   again at once.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Exit code with which the watched program asks not to be started again.
enum { KTSENTRY_GRACEFUL_EXIT = 123 };

// The restart pacing: a child that lived less than quickLifeMs counts as a quick death. The
// first quick death in a row is restarted at once, the second after firstDelayMs, each further
// one after twice the delay before, at most maxDelayMs. A child that lived longer is restarted
// at once and ends the row.
struct KTSentryPacing {
    int quickLifeMs = 5000;
    int firstDelayMs = 250;
    int maxDelayMs = 8000;
};

// Splits one command line into its words, as a command line is read without any shell: blanks
// and tabs separate words; double quotes group blanks into a word (and may make an empty one);
// a backslash before a double quote or another backslash stands for that character, before any
// other character for itself. Nothing else is special: no variables, no wildcards, no
// redirection. *out holds the words after 0 and is empty after a failure.
int ktsentry__splitCommandLine(const char* line, std::vector<std::string>* out);

// The delay before the next start, in ms, after a child that lived `livedMs`; `quickDeaths`
// counts the quick deaths in a row (updated here).
int ktsentry__restartDelay(const KTSentryPacing& pacing, long long livedMs, int* quickDeaths);

// The program: the command lines are argv[1..]; messages go to `out`. Answers the exit code:
// 1 when none could be started, 0 after a graceful end (123) or a failed restart.
int ktsentry__run(int argc, const char* const* argv, const KTSentryPacing& pacing, FILE* out);
