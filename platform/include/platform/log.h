#pragma once

// Stand-in for unified logging: a logger per subsystem and category, info and error levels,
// messages given as format text (for example "dropped %{public}ld requests") with arguments.
// The default sink is the systemd journal where one runs, otherwise standard error; tests
// install a CapturingSink and assert the exact messages.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

enum class LogLevel { info, error };

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string format;   // the message's format text
    std::string message;  // the format text with its arguments filled in

    bool operator==(const LogEntry&) const = default;
};

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
};

// The journal alone: messages are dropped where no journal runs.
std::shared_ptr<LogSink> journalSink();
// Standard error, one line per message.
std::shared_ptr<LogSink> standardErrorSink();

// Installs a sink for the whole process; returns the one it replaces. nullptr restores the default.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Renders os_log-style format text: "%{public}ld", "%{public}@", "%d", "%s", "%%" and the like.
// Each conversion takes the next argument, already turned into text.
std::string renderLogFormat(std::string_view format, const std::vector<std::string>& args);

namespace detail {
inline std::string logArg(std::string_view s) {
    return std::string(s);
}
inline std::string logArg(const char* s) {
    return s ? std::string(s) : std::string("(null)");
}
inline std::string logArg(const std::string& s) {
    return s;
}
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
std::string logArg(T v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else {
        return std::to_string(v);
    }
}
}  // namespace detail

class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... Args>
    void info(std::string_view format, const Args&... args) const {
        emit(LogLevel::info, format, {detail::logArg(args)...});
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) const {
        emit(LogLevel::error, format, {detail::logArg(args)...});
    }

  private:
    void emit(LogLevel level, std::string_view format, std::vector<std::string> args) const;
    std::string subsystem_;
    std::string category_;
};

// Records every log entry while it lives (installed as the process's sink), then puts the previous
// sink back.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    // Only the messages, optionally of one category.
    std::vector<std::string> messages(std::string_view category = {}) const;
    void clear();
    // Waits (bounded) until `message` has been logged `count` times in all; true when it was.
    bool waitFor(std::string_view message, std::size_t count = 1,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    class Sink;

  private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace platform
