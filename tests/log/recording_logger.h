#pragma once
// RecordingLogger: a logger as the log library would build it, keeping every record it is given.
// It decodes the tagged 64-bit slots from the cursor the module hands over, reading raw slots the
// way a library built by another compiler does. Thread-safe.

#include "log/logger.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qel::test {

struct LogValue
{
    LogTag tag = LogTag::End;
    int32_t int32 = 0;
    uint8_t byte = 0;
    std::wstring text;
    uint64_t count = 0;
};

struct LogRecord
{
    uint32_t slot = 0; // 3: writeRecord, 7: writeRecordWithRevisionText
    int32_t level = 0;
    int32_t reserved = -1;
    const wchar_t* sourceId = nullptr;
    int32_t recordNumber = 0;
    int32_t buildNumber = 0;
    int32_t revisionNumber = 0; // slot 3 only
    std::wstring revisionText;  // slot 7 only
    int32_t three = 0;
    int32_t one = 0;
    std::vector<LogValue> values; // up to, not including, the first End
    bool unknownTag = false;      // decoding stopped at a tag no record should carry
};

// Reads the slots behind the cursor up to the first End; at most 64 items, so a list without End
// cannot run away.
inline void decodeArguments(va_list* cursor, LogRecord& record)
{
    const uint64_t* slot = reinterpret_cast<const uint64_t*>(*cursor);
    for (int item = 0; item < 64; ++item) {
        const auto tag = static_cast<LogTag>(static_cast<int32_t>(*slot++ & 0xFFFFFFFFu));
        LogValue value;
        value.tag = tag;
        switch (tag) {
        case LogTag::End:
            return;
        case LogTag::Int32:
            value.int32 = static_cast<int32_t>(*slot++ & 0xFFFFFFFFu);
            break;
        case LogTag::Byte:
            value.byte = static_cast<uint8_t>(*slot++ & 0xFFu);
            break;
        case LogTag::WideText:
            value.text = reinterpret_cast<const wchar_t*>(*slot++);
            break;
        case LogTag::CountedWideText: {
            const auto* chars = reinterpret_cast<const wchar_t*>(*slot++);
            value.count = *slot++;
            value.text.assign(chars, value.count);
            break;
        }
        default:
            record.unknownTag = true;
            return;
        }
        record.values.push_back(value);
    }
    record.unknownTag = true;
}

class RecordingLogger final : public Logger
{
public:
    explicit RecordingLogger(int32_t threshold, uint32_t flags = 0) : Logger(threshold, flags) {}

    void setThreshold(int32_t threshold) { m_threshold = threshold; }
    void setFlags(uint32_t flags) { m_flags = flags; }
    // Called with every record on the writing thread; set it before records flow.
    void setObserver(std::function<void(const LogRecord&)> observer)
    {
        m_observer = std::move(observer);
    }
    // What writeRecord and writeRecordWithRevisionText return.
    void setResult(QelStatus result) { m_result = result; }

    std::vector<LogRecord> records() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.clear();
    }
    // Calls of a slot the module must never call.
    uint32_t strayCalls() const { return __atomic_load_n(&m_strayCalls, __ATOMIC_SEQ_CST); }

    QelStatus reservedSlot0() override { return stray(); }
    QelStatus reservedSlot1() override { return stray(); }
    QelStatus reservedSlot2() override { return stray(); }
    QelStatus writeRecord(int32_t level, int32_t reserved, const wchar_t* sourceId,
                          int32_t recordNumber, int32_t buildNumber, int32_t revision,
                          int32_t three, int32_t one, va_list* arguments) override
    {
        LogRecord record =
            header(3, level, reserved, sourceId, recordNumber, buildNumber, three, one);
        record.revisionNumber = revision;
        decodeArguments(arguments, record);
        return keep(std::move(record));
    }
    QelStatus reservedSlot4() override { return stray(); }
    QelStatus reservedSlot5() override { return stray(); }
    QelStatus reservedSlot6() override { return stray(); }
    QelStatus writeRecordWithRevisionText(int32_t level, int32_t reserved, const wchar_t* sourceId,
                                          int32_t recordNumber, int32_t buildNumber,
                                          const wchar_t* revision, int32_t three, int32_t one,
                                          va_list* arguments) override
    {
        LogRecord record =
            header(7, level, reserved, sourceId, recordNumber, buildNumber, three, one);
        record.revisionText = revision != nullptr ? revision : L"(null)";
        decodeArguments(arguments, record);
        return keep(std::move(record));
    }

private:
    static LogRecord header(uint32_t slot, int32_t level, int32_t reserved, const wchar_t* sourceId,
                            int32_t recordNumber, int32_t buildNumber, int32_t three, int32_t one)
    {
        LogRecord record;
        record.slot = slot;
        record.level = level;
        record.reserved = reserved;
        record.sourceId = sourceId;
        record.recordNumber = recordNumber;
        record.buildNumber = buildNumber;
        record.three = three;
        record.one = one;
        return record;
    }
    QelStatus keep(LogRecord record)
    {
        if (m_observer)
            m_observer(record);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.push_back(std::move(record));
        return m_result;
    }
    QelStatus stray()
    {
        __atomic_fetch_add(&m_strayCalls, 1u, __ATOMIC_SEQ_CST);
        return QEL_E_UNEXPECTED;
    }

    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
    std::function<void(const LogRecord&)> m_observer;
    QelStatus m_result = 0;
    uint32_t m_strayCalls = 0;
};

} // namespace qel::test
