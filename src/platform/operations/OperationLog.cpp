#include "platform/operations/OperationLog.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace velkora::platform {

namespace {

std::atomic<bool> gEnabled{false};

struct SinkHolder {
    std::mutex mutex;
    std::shared_ptr<const OperationLog::Sink> sink;
};

SinkHolder& sinkHolder() {
    static auto* holder = new SinkHolder();  // never destroyed: threads may log during exit
    return *holder;
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

void writeToStandardError(const LogEntry& entry) {
    std::string line = "[Velkora] ";
    line += toString(entry.severity);
    line += " ";
    line += entry.channel;
    line += ": ";
    line += entry.message;
    line += " (";
    line += baseName(entry.location.file_name());
    line += ":";
    line += std::to_string(entry.location.line());
    line += " ";
    line += entry.location.function_name();
    line += ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // one write per line keeps lines whole
}

}  // namespace

const char* toString(LogSeverity severity) noexcept {
    switch (severity) {
        case LogSeverity::verbose: return "VERBOSE";
        case LogSeverity::info: return "INFO";
        case LogSeverity::notice: return "NOTICE";
        case LogSeverity::warning: return "WARNING";
        case LogSeverity::error: return "ERROR";
    }
    return "INFO";
}

void OperationLog::setEnabled(bool enabled) noexcept { gEnabled.store(enabled, std::memory_order_relaxed); }

bool OperationLog::isEnabled() noexcept { return gEnabled.load(std::memory_order_relaxed); }

void OperationLog::setSink(Sink sink) {
    auto& holder = sinkHolder();
    std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(holder.mutex);
    holder.sink = std::move(next);
}

void OperationLog::write(const LogEntry& entry) {
    if (!isEnabled()) {
        return;
    }
    std::shared_ptr<const Sink> sink;
    {
        auto& holder = sinkHolder();
        std::lock_guard lock(holder.mutex);
        sink = holder.sink;
    }
    try {
        // A message may quote what the library read; whatever its writer did, the line holds
        // a bounded excerpt, and nothing that breaks the line or drives a terminal.
        const LogEntry bounded{entry.severity, logExcerpt(entry.channel, kLogChannelBytes),
                               logExcerpt(entry.message, kLogMessageBytes), entry.location};
        if (sink) {
            (*sink)(bounded);
        } else {
            writeToStandardError(bounded);
        }
    } catch (...) {
        // Logging never fails the work that logs.
    }
}

LogChannel::LogChannel(std::string name) : fixedName_(std::move(name)) {}

LogChannel::LogChannel(std::function<std::string()> name) : name_(std::move(name)) {}

void LogChannel::message(LogSeverity severity, std::string_view text, std::source_location location) const noexcept {
    if (!isEnabled()) {
        return;
    }
    LogEntry entry;
    entry.severity = severity;
    try {
        entry.channel = name_ ? name_() : fixedName_;
        entry.message = logExcerpt(text, kLogMessageBytes);  // no copy of a long text
    } catch (...) {
        return;
    }
    entry.location = location;
    try {
        OperationLog::write(entry);
    } catch (...) {
        // Logging never fails the work that logs, nor a failure path that has no memory left.
    }
}

}  // namespace velkora::platform
