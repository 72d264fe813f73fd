#pragma once
// A value or an error text: the shape every fallible operation answers with.
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

namespace glimwade {

struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <typename T>
class Result;

template <typename X>
struct is_result : std::false_type {};
template <typename X>
struct is_result<Result<X>> : std::true_type {};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err err) : v_(std::in_place_index<1>, std::move(err.text)) {}
  // From anything T can be made of (e.g. one JSON flavour from another).
  template <typename U,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Err> &&
                                        !is_result<std::decay_t<U>>::value && std::is_constructible_v<T, U&&>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // From a result of another type whose value T can be made of.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, const U&>>>
  Result(const Result<U>& other)
      : v_(other.ok() ? std::variant<T, std::string>(std::in_place_index<0>, T(other.value()))
                      : std::variant<T, std::string>(std::in_place_index<1>, other.error())) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Err err) : err_(std::move(err.text)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *err_; }

 private:
  std::optional<std::string> err_;
};

using Status = Result<void>;

}  // namespace glimwade
