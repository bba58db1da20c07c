// A planted tree for the record catalogue check: the source identifiers.
namespace SourceId {
inline constexpr wchar_t kFirst[] = L"11111111-2222-3333-4444-555555555555";
} // namespace SourceId
#define QEL_LOG(level, logger, recordNumber, ...) \
    write(kLogSource, (recordNumber))
