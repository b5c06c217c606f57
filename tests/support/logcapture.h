// Captures the log lines of the calling thread while it lives (a thread sink at the given
// level), for tests that check what a module logs or that something never reaches the log.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/zrlog.h"

namespace qbtest {

class LogCapture {
  public:
    explicit LogCapture(int level) {
        zrlog__setThreadSink(&LogCapture::sink, level, this, nullptr);
    }
    ~LogCapture() { zrlog__setThreadSink(nullptr, 0, nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, one after the other as formatted.
    const std::string& all() const { return all_; }
    bool has(const std::string& text) const { return all_.find(text) != std::string::npos; }

  private:
    static void sink(void* context, const char*, int, const char* format, va_list args) {
        char line[8192];
        vsnprintf(line, sizeof(line), format, args);
        static_cast<LogCapture*>(context)->all_ += line;
    }
    std::string all_;
};

}  // namespace qbtest
