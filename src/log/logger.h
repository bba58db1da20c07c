#pragma once
// Log records: a record names its origin (source identifier, record number), its level and typed
// arguments, never message text. The Logger belongs to the log library; the module borrows it.
//
// Every call site uses QEL_LOG, which tests the logger and its threshold before it evaluates any
// argument, adds the End tag and drops the result. The file defines its source once:
//
//     namespace {
//     constexpr const wchar_t* kLogSource = SourceId::kListenerRegistry;
//     }
//     QEL_LOG(Trace, m_logger, 47);                           // no arguments
//     QEL_LOG(Error, m_logger, 66, status);                   // Int32: int32_t, QelStatus
//     QEL_LOG(Detail, m_logger, 90, found, L"ExePath");       // Byte: bool; WideText
//     QEL_LOG(Info, m_logger, 91, LogText{chars, count});     // CountedWideText
//
// Accepted argument types: int32_t, bool/uint8_t, const wchar_t*, LogText, LogEnd; anything else
// does not compile (cast it). The entries logTrace ... logError are the raw form underneath.

#include "base/qel_status.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qel {

enum class LogLevel : int32_t
{
    Trace = 100000,
    Detail = 150000,
    Info = 200000,
    Warning = 300000,
    Error = 400000,
};

// Tags of the argument list: each item is a tag slot, then its value slots (64 bits each).
enum class LogTag : int32_t
{
    Int32 = 0,
    Byte = 11,
    WideText = 14,
    CountedWideText = 16,
    End = 17,
};

// Records carry the source revision as text instead of as a number.
constexpr uint32_t LOGGER_FLAG_REVISION_TEXT = 0x10;

// One fixed identifier per source file, spelled (and cased) exactly as the log viewer knows it.
namespace SourceId {
inline constexpr wchar_t kPluginObject[] = L"C9E24EC8-538E-473A-A7C2-A0C8B77B1F48";
inline constexpr wchar_t kListenerRegistry[] = L"F537CF31-0A5B-4227-9388-885490797780";
inline constexpr wchar_t kVpnStateProvider[] = L"0585C645-DDD9-4312-99B6-535E560A7401";
inline constexpr wchar_t kRegistryKeyWatcher[] = L"df30408e-9de4-40d0-a5be-9cb77752d758";
inline constexpr wchar_t kModuleRegistry[] = L"5fa9ef08-03d5-4881-8fa2-01f3a75140f2";
inline constexpr wchar_t kLogConfiguration[] = L"FB93F715-4AB4-4DB7-BF16-8D788E6359ED";
} // namespace SourceId

// A logger of the log library, as the module reads it: the table of operations, then threshold
// and flags. Built by another compiler, so one table slot per operation in declaration order and
// no virtual destructor (it would take two slots). The module calls only slots 3 and 7.
class Logger
{
public:
    virtual QelStatus reservedSlot0() = 0;
    virtual QelStatus reservedSlot1() = 0;
    virtual QelStatus reservedSlot2() = 0;
    // arguments: address of a cursor at the first tagged slot; read up to the first End.
    virtual QelStatus writeRecord(int32_t level, int32_t reserved, const wchar_t* sourceId,
                                  int32_t recordNumber, int32_t buildNumber, int32_t revision,
                                  int32_t three, int32_t one, va_list* arguments) = 0;
    virtual QelStatus reservedSlot4() = 0;
    virtual QelStatus reservedSlot5() = 0;
    virtual QelStatus reservedSlot6() = 0;
    // As writeRecord, with the 40-digit revision text in place of the number.
    virtual QelStatus writeRecordWithRevisionText(int32_t level, int32_t reserved,
                                                  const wchar_t* sourceId, int32_t recordNumber,
                                                  int32_t buildNumber, const wchar_t* revision,
                                                  int32_t three, int32_t one,
                                                  va_list* arguments) = 0;

    // The library may change these at any time; each record reads them afresh.
    int32_t threshold() const { return m_threshold.load(std::memory_order_relaxed); }
    uint32_t flags() const { return m_flags.load(std::memory_order_relaxed); }

protected:
    Logger(int32_t threshold, uint32_t flags) : m_threshold(threshold), m_flags(flags) {}
    ~Logger() = default;

    std::atomic<int32_t> m_threshold;
    std::atomic<uint32_t> m_flags;
};
// The library's compiler lays the two fields out as plain 32-bit integers.
static_assert(sizeof(std::atomic<int32_t>) == 4 && alignof(std::atomic<int32_t>) == 4);
static_assert(std::atomic<int32_t>::is_always_lock_free);

// True when a record of this level reaches the logger: it is held and its threshold is at most
// the level.
inline bool logEnabled(const Logger* logger, LogLevel level)
{
    return logger != nullptr && logger->threshold() <= static_cast<int32_t>(level);
}

// The record entries. The variable arguments are the tagged slots, ending with LogTag::End; the
// logger receives a cursor into them. No threshold test here: a direct call always writes.
// QEL_E_INVALID_DATA for a null logger, else the logger's result.
QelStatus logTrace(const wchar_t* sourceId, int32_t recordNumber, Logger* logger, ...);
QelStatus logDetail(const wchar_t* sourceId, int32_t recordNumber, Logger* logger, ...);
QelStatus logInfo(const wchar_t* sourceId, int32_t recordNumber, Logger* logger, ...);
QelStatus logWarning(const wchar_t* sourceId, int32_t recordNumber, Logger* logger, ...);
QelStatus logError(const wchar_t* sourceId, int32_t recordNumber, Logger* logger, ...);

// A counted UTF-16 argument: count is in characters, without a terminator.
struct LogText
{
    const wchar_t* chars;
    size_t count;
};

// An extra End tag written explicitly (some records end with two).
struct LogEnd
{
};

namespace logdetail {

using Entry = QelStatus (*)(const wchar_t*, int32_t, Logger*, ...);

template <typename> inline constexpr bool kUnsupported = false;

inline int32_t tag(LogTag t)
{
    return static_cast<int32_t>(t);
}

// Flattens typed arguments into tag and value slots, first argument first, and hands them to
// emit. Each value goes into the variable-argument area as a full 64-bit slot or a 32-bit value
// in the low half of one.
template <typename Emit> inline QelStatus encode(Emit emit)
{
    return emit();
}

template <typename Emit, typename T, typename... Rest>
inline QelStatus encode(Emit emit, T value, Rest... rest)
{
    if constexpr (std::is_same_v<T, int32_t>) {
        return encode([&](auto... tail) { return emit(tag(LogTag::Int32), value, tail...); },
                      rest...);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) {
        uint32_t widened = static_cast<uint8_t>(value);
        return encode([&](auto... tail) { return emit(tag(LogTag::Byte), widened, tail...); },
                      rest...);
    } else if constexpr (std::is_same_v<T, const wchar_t*> || std::is_same_v<T, wchar_t*>) {
        const wchar_t* text = value;
        return encode([&](auto... tail) { return emit(tag(LogTag::WideText), text, tail...); },
                      rest...);
    } else if constexpr (std::is_same_v<T, LogText>) {
        uint64_t count = value.count;
        return encode(
            [&](auto... tail) {
                return emit(tag(LogTag::CountedWideText), value.chars, count, tail...);
            },
            rest...);
    } else if constexpr (std::is_same_v<T, LogEnd>) {
        return encode([&](auto... tail) { return emit(tag(LogTag::End), tail...); }, rest...);
    } else {
        static_assert(
            kUnsupported<T>,
            "log arguments are int32_t, bool, uint8_t, const wchar_t*, LogText or LogEnd: cast");
        return QEL_E_INVALID_ARGUMENT;
    }
}

template <typename... Args>
inline QelStatus write(Entry entry, const wchar_t* sourceId, int32_t recordNumber, Logger* logger,
                       Args... args)
{
    return encode(
        [&](auto... slots) {
            return entry(sourceId, recordNumber, logger, slots..., tag(LogTag::End));
        },
        args...);
}

} // namespace logdetail
} // namespace qel

// QEL_LOG(Level, logger, recordNumber, args...): Level is Trace, Detail, Info, Warning or Error;
// the source is the kLogSource visible at the call site. Arguments are evaluated only when the
// record passes the threshold.
#define QEL_LOG(level, logger, recordNumber, ...)                                                  \
    do {                                                                                           \
        ::qel::Logger* const qelLogLogger_ = (logger);                                             \
        if (::qel::logEnabled(qelLogLogger_, ::qel::LogLevel::level))                              \
            (void)::qel::logdetail::write(&::qel::log##level, kLogSource, (recordNumber),          \
                                          qelLogLogger_ __VA_OPT__(, ) __VA_ARGS__);               \
    } while (false)
