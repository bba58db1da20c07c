// Logs record 10 of the same source as a/first.cpp, but as Info instead of Trace.
constexpr const wchar_t* kLogSource = SourceId::kFirst;

void h()
{
    QEL_LOG(Info, m_logger, 10);
}
