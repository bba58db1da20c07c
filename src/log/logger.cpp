/*
 * Implements the five raw log entries, which differ only in their level. Each one opens its
 * variable arguments and passes their address to writeEntry, which adds the build identity and
 * picks one of the logger's two record operations. The logger's status travels back unchanged to
 * the caller.
 */
#include "log/logger.h"

#include "log/build_identity.h"

namespace qel {
namespace {

// The reserved argument and the constants 3 and 1 go with every record unchanged; their meaning
// is the library's.
constexpr int32_t kReserved = 0;
constexpr int32_t kConstant3 = 3;
constexpr int32_t kConstant1 = 1;

QelStatus writeEntry(LogLevel level, const wchar_t* sourceId, int32_t recordNumber, Logger* logger,
                     va_list* arguments)
{
    // QEL_LOG has already tested the logger; this guards direct calls of the entries.
    if (logger == nullptr)
        return QEL_E_INVALID_DATA;
    const int32_t levelValue = static_cast<int32_t>(level);
    // The flag is read for each record, so a change takes effect with the next one. The number
    // form carries only the first seven digits of the revision, the text form all forty.
    if ((logger->flags() & LOGGER_FLAG_REVISION_TEXT) != 0) {
        return logger->writeRecordWithRevisionText(levelValue, kReserved, sourceId, recordNumber,
                                                   buildNumber(), sourceRevisionText(), kConstant3,
                                                   kConstant1, arguments);
    }
    return logger->writeRecord(levelValue, kReserved, sourceId, recordNumber, buildNumber(),
                               sourceRevisionNumber(), kConstant3, kConstant1, arguments);
}

} // namespace

// va_start must name the last fixed parameter, so logger stays directly before the ellipsis. The
// status is held in a local because va_end has to run in this same function, after the logger has
// read the slots; the cursor is invalid once the entry returns.
#define QEL_DEFINE_LOG_ENTRY(name, level)                                                          \
    QelStatus name(const wchar_t* sourceId, int32_t recordNumber, Logger* logger, ...)             \
    {                                                                                              \
        va_list arguments;                                                                         \
        va_start(arguments, logger);                                                               \
        QelStatus status = writeEntry(level, sourceId, recordNumber, logger, &arguments);          \
        va_end(arguments);                                                                         \
        return status;                                                                             \
    }

QEL_DEFINE_LOG_ENTRY(logTrace, LogLevel::Trace)
QEL_DEFINE_LOG_ENTRY(logDetail, LogLevel::Detail)
QEL_DEFINE_LOG_ENTRY(logInfo, LogLevel::Info)
QEL_DEFINE_LOG_ENTRY(logWarning, LogLevel::Warning)
QEL_DEFINE_LOG_ENTRY(logError, LogLevel::Error)

#undef QEL_DEFINE_LOG_ENTRY

} // namespace qel
