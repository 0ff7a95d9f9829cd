// fmt's compiled part, built into the program from fmt's own headers instead of linking the
// shared libfmt: the headless program then maps no shared C++ library at start (the dynamic
// loader's work on each one was part of its start-up).
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
// The instantiations fmt/format.h declares extern when fmt is not used header-only.
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> char;
template auto decimal_point_impl(locale_ref) -> wchar_t;
}  // namespace detail
FMT_END_NAMESPACE
