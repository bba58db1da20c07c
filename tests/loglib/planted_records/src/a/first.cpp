// Records with texts, one without, one across two lines; a commented call is no call site.
constexpr const wchar_t* kLogSource = SourceId::kFirst;

void f()
{
    QEL_LOG(Trace, m_logger, 10);
    QEL_LOG(Error, m_logger, flag ? 20 : 21, status);
    // QEL_LOG(Trace, m_logger, 99);
    const wchar_t* text = L"QEL_LOG(Trace, m_logger, 98)";
    QEL_LOG(Warning, m_logger,
            30, LogText{text, 3});
}
