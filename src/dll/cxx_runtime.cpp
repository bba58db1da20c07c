// The parts of the C++ runtime that the DLL links in place of the library's own, so that what the
// module never uses stays out of it (about a quarter of its size).
//
// - The verbose terminate handler, which prints what was thrown (demangling its type name) to a
//   standard error stream that a host's process seldom has: the process ends without the line.
// - The throw helpers of the standard containers, which the one unit that uses them (the module
//   registry) reaches: the library's versions carry every exception class of the standard with
//   its strings. A container fails here only when it cannot get memory or is asked for more than
//   it can hold; both throw std::bad_alloc, which that unit turns into QEL_E_OUT_OF_MEMORY,
//   where a length or logic error would leave the operation and end the host.

#include <cstdlib>
#include <new>

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    std::abort();
}

} // namespace __gnu_cxx

namespace std {

void __throw_bad_alloc()
{
    throw std::bad_alloc();
}

void __throw_bad_array_new_length()
{
    throw std::bad_array_new_length();
}

void __throw_length_error(const char*)
{
    throw std::bad_alloc();
}

void __throw_logic_error(const char*)
{
    throw std::bad_alloc();
}

} // namespace std
