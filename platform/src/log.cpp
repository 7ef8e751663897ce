/*
 * Sends log messages to one process-wide sink and formats them first. Logger::emit renders the
 * text and writes the entry to the current sink, which is chosen on first use: the systemd journal
 * if it runs, else standard error. LogCapture installs a sink of its own for its lifetime,
 * collects entries and puts the previous sink back.
 */
#include "platform/log.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform {

namespace {

class StderrSink final : public LogSink {
  public:
    void write(const LogEntry& e) override {
        std::string line = e.subsystem + " [" + e.category + "] " +
                           (e.level == LogLevel::error ? "error" : "info") + ": " + e.message +
                           "\n";
        // One write per message so lines from different threads do not interleave.
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        (void)n;
    }
};

class JournalSink final : public LogSink {
  public:
    void write(const LogEntry& e) override {
        // The text is passed as an argument to "%s", so percent signs in it are not read as a
        // format. Priorities 3 and 6 are syslog's error and info.
        sd_journal_send("MESSAGE=%s", e.message.c_str(), "PRIORITY=%i",
                        e.level == LogLevel::error ? 3 : 6, "OS_LOG_SUBSYSTEM=%s",
                        e.subsystem.c_str(), "OS_LOG_CATEGORY=%s", e.category.c_str(), nullptr);
    }
};

bool journalRuns() {
    return ::access("/run/systemd/journal/socket", W_OK) == 0;
}

// Where no journal runs, messages meant only for it go nowhere.
class DiscardingSink final : public LogSink {
  public:
    void write(const LogEntry&) override {}
};

std::shared_ptr<LogSink> defaultSink() {
    if (journalRuns()) return std::make_shared<JournalSink>();
    return std::make_shared<StderrSink>();
}

// The installed sink, never destroyed: queue threads that outlive main() (a link released on its
// own thread logs "dropped N requests") may still log while static objects are torn down.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
};

Installed& installed() {
    static Installed* const value = new Installed;
    return *value;
}

// The lock covers only the choice of sink. The caller writes through its own shared_ptr, so slow
// writes do not block setLogSink and a replaced sink lives until they finish.
std::shared_ptr<LogSink> currentSink() {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    if (!i.sink) i.sink = defaultSink();
    return i.sink;
}

}  // namespace

std::shared_ptr<LogSink> journalSink() {
    if (journalRuns()) return std::make_shared<JournalSink>();
    return std::make_shared<DiscardingSink>();
}

std::shared_ptr<LogSink> standardErrorSink() {
    return std::make_shared<StderrSink>();
}

// Null makes the next message choose the default sink again. The result is null if no sink was in
// place yet, and passing it back restores that state.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    auto previous = std::move(i.sink);
    i.sink = std::move(sink);
    return previous;
}

// Arguments are already text, so flags, width and length are skipped, not applied: "%{public}s:
// %5ld" with "a" and "7" gives "a: 7". "%%" gives one percent sign, and an unclosed brace copies
// the rest as written.
std::string renderLogFormat(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == '{') {
            std::size_t close = format.find('}', j);
            if (close == std::string_view::npos) {
                out += format.substr(i);
                break;
            }
            j = close + 1;
        }
        // strchr also matches the terminating null, so a null character in the format has to be
        // ruled out separately.
        while (j < format.size() && std::strchr("-+ #0123456789.*", format[j]) && format[j] != '\0')
            ++j;
        while (j < format.size() && std::strchr("hlqLjzt", format[j]) && format[j] != '\0')
            ++j;
        if (j < format.size() &&
            (std::isalpha(static_cast<unsigned char>(format[j])) || format[j] == '@')) {
            // A conversion without an argument adds nothing, and surplus arguments are ignored.
            if (next < args.size()) out += args[next];
            ++next;
            i = j;
        } else {
            // Not a conversion: keep the text as written.
            out += format.substr(i, j - i);
            i = j - 1;
        }
    }
    return out;
}

void Logger::emit(LogLevel level, std::string_view format, std::vector<std::string> args) const {
    LogEntry entry{subsystem_, category_, level, std::string(format),
                   renderLogFormat(format, args)};
    currentSink()->write(entry);
}

class LogCapture::Sink final : public LogSink {
  public:
    void write(const LogEntry& entry) override {
        {
            std::lock_guard lock(mutex);
            entries.push_back(entry);
        }
        // Notified after the lock is released, so a woken waiter does not block on it at once.
        changed.notify_all();
    }
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogEntry> entries;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = setLogSink(sink_);
}

// Nested captures must end in reverse order; otherwise the later one to end puts back the sink of
// a capture already gone.
LogCapture::~LogCapture() {
    setLogSink(std::move(previous_));
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->entries;
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<std::string> out;
    for (const auto& e : sink_->entries) {
        if (category.empty() || e.category == category) out.push_back(e.message);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->entries.clear();
}

// Counts entries whose text equals `message` exactly, including those logged before the call, so
// nothing is missed by waiting late. False means the time ran out with fewer than `count`.
bool LogCapture::waitFor(std::string_view message, std::size_t count,
                         std::chrono::milliseconds bound) const {
    std::unique_lock lock(sink_->mutex);
    return sink_->changed.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(
                   std::count_if(sink_->entries.begin(), sink_->entries.end(),
                                 [&](const LogEntry& e) { return e.message == message; })) >= count;
    });
}

}  // namespace platform
