#pragma once
#include <utility>

namespace korvane::util {

// Runs a closure once when the guard leaves scope (also during unwinding).
template <class F>
class [[nodiscard]] DropGuard {
 public:
  explicit DropGuard(F f) : f_(std::move(f)) {}
  DropGuard(DropGuard&& o) noexcept : f_(std::move(o.f_)), armed_(o.armed_) { o.armed_ = false; }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (armed_) f_();
  }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
DropGuard<F> drop_guard(F f) {
  return DropGuard<F>(std::move(f));
}

// Keeps a rarely taken path out of the caller's fast path.
template <class F>
[[gnu::noinline, gnu::cold]] auto cold(F&& f) -> decltype(f()) {
  return std::forward<F>(f)();
}

// Marks code that must not panic; adds nothing at run time.
template <class F>
[[gnu::always_inline]] inline auto assert_panic_free(F&& f) -> decltype(f()) {
  return std::forward<F>(f)();
}

}  // namespace korvane::util
