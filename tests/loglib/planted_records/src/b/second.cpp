// A call site in a file without a source, and one whose record another file logs.
void g()
{
    QEL_LOG(Trace, m_logger, 50);
}
