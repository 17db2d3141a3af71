#pragma once
// Logging seam: the library writes every message through a Logger with a level
// and a category; the console logger is the default.

#include <cstdarg>
#include <mutex>
#include <string_view>

namespace opcua {

enum class LogLevel { Trace, Debug, Info, Warning, Error, Fatal };
enum class LogCategory { Network, SecureChannel, Session, Server, Client, Userland, SecurityPolicy };

// Called from any thread; implementations must be thread-safe.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(LogLevel level, LogCategory category, std::string_view message) = 0;
};

// Writes "<time> <level>/<category>\t<message>" lines to standard output,
// one write per line under a mutex, dropping levels below `minimum`.
class ConsoleLogger : public Logger {
public:
    explicit ConsoleLogger(LogLevel minimum = LogLevel::Info) : minimum_(minimum) {}
    void log(LogLevel level, LogCategory category, std::string_view message) override;

private:
    LogLevel minimum_;
    std::mutex mutex_;
};

// printf-style helper; messages longer than 1 KiB are cut.
void logf(Logger& logger, LogLevel level, LogCategory category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace opcua
