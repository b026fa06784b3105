#pragma once
// Errors that cross layers: a message with a chain of causes. Each layer adds
// one sentence of context in front; printed for the user the chain is joined
// by ": ".
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a new outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string to_string() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

// A value or an error (an Error unless the caller names another type). Kept
// deliberately small: `ok()`, `value()`, `error()`. Never silently dropped.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }
  E&& take_error() { return std::get<1>(std::move(v_)); }
  Result context(std::string outer) && requires std::is_same_v<E, Error> {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, E> v_;
};

// The value of a Result that carries none.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace korvane
