#pragma once

#include "platform/operations/LogExcerpt.hpp"

#include <atomic>
#include <concepts>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace velkora::platform {

enum class LogSeverity { verbose, info, notice, warning, error };

/// Text of a severity: "VERBOSE", "INFO", "NOTICE", "WARNING", "ERROR".
const char* toString(LogSeverity severity) noexcept;

/// One diagnostic message.
struct LogEntry {
    LogSeverity severity = LogSeverity::info;
    std::string channel;  ///< who wrote it (an operation's description, or a named channel)
    std::string message;
    std::source_location location;  ///< call site
};

/// The framework's diagnostic logging: one global switch, off until switched on.
class OperationLog {
public:
    static void setEnabled(bool enabled) noexcept;
    static bool isEnabled() noexcept;

    using Sink = std::function<void(const LogEntry&)>;
    /// Where entries go; an empty sink restores the default (one line each on stderr).
    static void setSink(Sink sink);

    /// Writes an entry when logging is on, its message and channel as log excerpts of at most
    /// kLogMessageBytes and kLogChannelBytes, whatever their writer quoted.
    static void write(const LogEntry& entry);
};

/// A log channel: an operation's own, or a named one. Writes nothing while the global
/// switch is off or the channel itself is switched off.
class LogChannel {
public:
    explicit LogChannel(std::string name);
    /// A channel whose name is computed when a message is written (an operation's description).
    explicit LogChannel(std::function<std::string()> name);

    bool isEnabled() const noexcept { return OperationLog::isEnabled() && enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_relaxed); }

    /// Never throws: a message that cannot be written for want of memory is dropped.
    void message(LogSeverity severity, std::string_view text,
                 std::source_location location = std::source_location::current()) const noexcept;
    void verbose(std::string_view text, std::source_location location = std::source_location::current()) const noexcept {
        message(LogSeverity::verbose, text, location);
    }
    void info(std::string_view text, std::source_location location = std::source_location::current()) const noexcept {
        message(LogSeverity::info, text, location);
    }
    void notice(std::string_view text, std::source_location location = std::source_location::current()) const noexcept {
        message(LogSeverity::notice, text, location);
    }
    void warning(std::string_view text, std::source_location location = std::source_location::current()) const noexcept {
        message(LogSeverity::warning, text, location);
    }
    void error(std::string_view text, std::source_location location = std::source_location::current()) const noexcept {
        message(LogSeverity::error, text, location);
    }

    /// Writes the text that `makeText()` returns, calling it only when the channel writes: a
    /// message that costs something to build costs nothing while logging is off.
    template <std::invocable MakeText>
    void message(LogSeverity severity, MakeText&& makeText,
                 std::source_location location = std::source_location::current()) const {
        if (!isEnabled()) return;
        std::string text;
        try {
            text = std::forward<MakeText>(makeText)();
        } catch (...) {
            return;  // logging never fails the work that logs
        }
        message(severity, std::string_view(text), location);
    }
    template <std::invocable MakeText>
    void verbose(MakeText&& makeText, std::source_location location = std::source_location::current()) const {
        message(LogSeverity::verbose, std::forward<MakeText>(makeText), location);
    }
    template <std::invocable MakeText>
    void warning(MakeText&& makeText, std::source_location location = std::source_location::current()) const {
        message(LogSeverity::warning, std::forward<MakeText>(makeText), location);
    }

private:
    std::string fixedName_;
    std::function<std::string()> name_;
    std::atomic<bool> enabled_{true};
};

}  // namespace velkora::platform
