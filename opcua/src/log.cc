/*
 * Writes log messages to standard output under a UTC time stamp, while logf turns printf-style
 * arguments into text for whichever Logger it is given.
 */
#include "opcua/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace opcua {

namespace {
const char* levelName(LogLevel level) {
    // Indexed by the enum's value, so the order must follow LogLevel's declaration.
    static const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    return names[static_cast<int>(level)];
}

const char* categoryName(LogCategory category) {
    static const char* names[] = {"network", "channel", "session", "server", "client", "userland", "security"};
    return names[static_cast<int>(category)];
}
}  // namespace

void ConsoleLogger::log(LogLevel level, LogCategory category, std::string_view message) {
    if (level < minimum_) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + levelName(level) + "/" + categoryName(category) + "\t";
    line.append(message);
    if (line.back() != '\n') line += '\n';
    // The line is complete before the lock is taken, so threads wait for each other only during
    // the output.
    std::lock_guard<std::mutex> guard(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void logf(Logger& logger, LogLevel level, LogCategory category, const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    // Cuts the text to 1023 characters and a terminating null.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    logger.log(level, category, buf);
}

}  // namespace opcua
