// Test helper: keeps the log lines written while it is alive, each as "TAG/level/text" (the text
//   formatted, its newline kept, secrets not masked: a test of masking must see what was logged).
// Threads: the thread form installs the calling thread's sink and sees only that thread's lines;
//   the process form installs the global sink, sets the global level for its lifetime, and takes
//   lines from every thread under a lock. Both put the previous state back when they go (the
//   process form removes its sink, leaving none).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/zrlog.h"

namespace qbtest {

class LogCapture {
  public:
    enum Scope { kThisThread, kAllThreads };

    explicit LogCapture(int level, Scope scope = kThisThread) : scope_(scope) {
        if (scope_ == kThisThread) {
            zrlog__setThreadSink(&LogCapture::sink, level, this, nullptr);
        } else {
            oldLevel_ = zrlog__getLevel();
            zrlog__setLevel(level);
            zrlog__setSink(&LogCapture::sink, this);
        }
    }
    ~LogCapture() { stop(); }
    // Stops taking lines; those taken stay. Later calls do nothing.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        if (scope_ == kThisThread) {
            zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
        } else {
            zrlog__removeSink(&LogCapture::sink, this);
            zrlog__setLevel(oldLevel_);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Every line, one after the other.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& line : lines_) all += line;
        return all;
    }
    bool saw(const std::string& part) const { return text().find(part) != std::string::npos; }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    static void sink(void* context, const char* tag, int level, const char* format, va_list args) {
        va_list again;
        va_copy(again, args);
        char small[512];
        const int n = vsnprintf(small, sizeof small, format, args);
        std::string text;
        if (n >= 0 && size_t(n) < sizeof small) {
            text.assign(small, size_t(n));
        } else if (n > 0) {
            text.resize(size_t(n) + 1);
            vsnprintf(text.data(), text.size(), format, again);
            text.resize(size_t(n));
        }
        va_end(again);
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(std::string(tag ? tag : "") + "/" + std::to_string(level) + "/" +
                               text);
    }

    Scope scope_;
    bool stopped_ = false;
    int oldLevel_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qbtest
