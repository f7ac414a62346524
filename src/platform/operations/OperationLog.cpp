#include "platform/operations/OperationLog.hpp"

#include "platform/storage/Utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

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

constexpr char kHex[] = "0123456789ABCDEF";

// Appends the character or the stray byte at `text[at]` as a log line shows it; returns how
// many bytes of `text` it took.
std::size_t appendShown(std::string& out, std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto escaped = [&out](const char* prefix, unsigned char value) {
        out += prefix;
        out += kHex[value >> 4];
        out += kHex[value & 0xF];
    };
    if (byte >= 0x20 && byte < 0x7F) {
        out += static_cast<char>(byte);
        return 1;
    }
    if (byte < 0x80) {  // C0 controls and DEL
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: escaped("\\x", byte);
        }
        return 1;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length == 1 || !isValidUTF8(text.substr(at, length))) {
        escaped("\\x", byte);
        return 1;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
        escaped("\\u00", static_cast<unsigned char>(text[at + 1]));  // C1 controls, U+0080 to U+009F
        return 2;
    }
    out.append(text.substr(at, length));
    return length;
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

std::string logExcerpt(std::string_view text, std::size_t maximumBytes) {
    maximumBytes = std::max<std::size_t>(maximumBytes, 64);
    std::string shown;
    std::size_t at = 0;
    while (at < text.size() && shown.size() <= maximumBytes) at += appendShown(shown, text, at);
    if (at == text.size() && shown.size() <= maximumBytes) return shown;

    // "[... 18446744073709551615 bytes cut ...]" at the longest.
    constexpr std::size_t kMarkBytes = 40;
    const std::size_t half = (maximumBytes - kMarkBytes) / 2;
    std::string head;
    std::size_t headEnd = 0;
    for (std::string one; headEnd < text.size(); one.clear()) {
        const std::size_t taken = appendShown(one, text, headEnd);
        if (head.size() + one.size() > half) break;
        head += one;
        headEnd += taken;
    }
    // The end: the last `half` bytes, from a character's first byte, shown, then trimmed at
    // its front until the shown text fits.
    std::size_t start = std::max(headEnd, text.size() - std::min(text.size(), half));
    for (int i = 0; i < 3 && start > headEnd && start < text.size() &&
                    (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++i) {
        ++start;
    }
    std::string tail;
    std::vector<std::pair<std::size_t, std::size_t>> units;  // bytes taken and shown, in order
    for (std::size_t next = start; next < text.size();) {
        const std::size_t before = tail.size();
        const std::size_t taken = appendShown(tail, text, next);
        units.emplace_back(taken, tail.size() - before);
        next += taken;
    }
    std::size_t dropped = 0;
    for (std::size_t i = 0; tail.size() - dropped > half && i < units.size(); ++i) {
        start += units[i].first;
        dropped += units[i].second;
    }
    return head + "[... " + std::to_string(start - headEnd) + " bytes cut ...]" + tail.substr(dropped);
}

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

void LogChannel::message(LogSeverity severity, std::string_view text, std::source_location location) const {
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
    OperationLog::write(entry);
}

}  // namespace velkora::platform
