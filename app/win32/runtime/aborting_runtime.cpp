// The Windows executables catch no exception: a failure the C++ library would throw for (an
// allocation it cannot make, a length past a container's reach) ends the process at once. The
// library's throwing helpers and its terminate handler are replaced here, linked into the
// executable itself, so the exception classes, their second string implementation and the
// demangler of the default handler stay out of it.

#include <bits/functexcept.h>

#include <cstdlib>

namespace {
[[noreturn]] void stop() {
    std::abort();
}
}  // namespace

// The library's default terminate handler, which would print the exception's demangled name.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    stop();
}
}  // namespace __gnu_cxx

namespace std {
void __throw_bad_exception() {
    stop();
}
void __throw_bad_alloc() {
    stop();
}
void __throw_bad_array_new_length() {
    stop();
}
void __throw_bad_cast() {
    stop();
}
void __throw_bad_typeid() {
    stop();
}
void __throw_logic_error(const char*) {
    stop();
}
void __throw_domain_error(const char*) {
    stop();
}
void __throw_invalid_argument(const char*) {
    stop();
}
void __throw_length_error(const char*) {
    stop();
}
void __throw_out_of_range(const char*) {
    stop();
}
void __throw_out_of_range_fmt(const char*, ...) {
    stop();
}
void __throw_runtime_error(const char*) {
    stop();
}
void __throw_range_error(const char*) {
    stop();
}
void __throw_overflow_error(const char*) {
    stop();
}
void __throw_underflow_error(const char*) {
    stop();
}
// A lock or thread the system refuses (std::mutex, std::thread).
void __throw_system_error(int) {
    stop();
}
}  // namespace std
