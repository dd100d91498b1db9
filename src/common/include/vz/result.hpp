// Errors as values: every module reports failures through Result<T>, whose
// error carries the module's own error enum, a message and the error that
// caused it (if any). Nothing here throws.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

namespace vz {

// Stores a failure as a type-erased enum value: the enum's type_index sits beside its number, so
// one Error class serves every module and callers ask for the kind by enum type. Causes form a
// chain of shared, immutable nodes that the find functions walk from the outermost error inward.
// Result<T> holds either a value or an Error, and Result<void> holds an Error or nothing. Callers
// test ok() before they touch value() or error(); the VZ_TRY macros do that test and hand the
// error on to the calling function.
class Error {
 public:
  // typeid(void) equals no enum's type, so kind<E>() is empty for every E on a default-made error.
  Error() : type_(typeid(void)) {}

  template <class E>
    requires std::is_enum_v<E>
  Error(E kind, std::string message)
      : type_(typeid(E)), code_(static_cast<long long>(kind)), message_(std::move(message)) {}

  template <class E>
    requires std::is_enum_v<E>
  Error(E kind, std::string message, Error cause)
      : type_(typeid(E)),
        code_(static_cast<long long>(kind)),
        message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The enum value when this error is of enum type E.
  template <class E>
  std::optional<E> kind() const {
    // The type is compared before the number is cast, so enumerators of two enums that share a
    // number, say 0, never match each other.
    if (type_ != std::type_index(typeid(E))) return std::nullopt;
    return static_cast<E>(code_);
  }
  template <class E>
  bool is(E k) const {
    auto mine = kind<E>();
    return mine && *mine == k;
  }
  // The first error of type E along the cause chain, this one included.
  template <class E>
  const Error* find() const {
    // The pointer returned is this error or a node of its chain, so it must not outlive them.
    for (const Error* e = this; e; e = e->cause()) {
      if (e->type_ == std::type_index(typeid(E))) return e;
    }
    return nullptr;
  }
  template <class E>
  std::optional<E> find_kind() const {
    const Error* e = find<E>();
    if (!e) return std::nullopt;
    return e->kind<E>();
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  long long code() const { return code_; }

  // Extra data that a module keeps with its error (an Apple result code, ...).
  const std::any& detail() const { return detail_; }
  // Returns a reference to the temporary itself. Returning that by value as an Error moves it out
  // in time; binding it to a reference would leave it dangling.
  Error&& with_detail(std::any d) && {
    detail_ = std::move(d);
    return std::move(*this);
  }
  Error& with_detail(std::any d) & {
    detail_ = std::move(d);
    return *this;
  }

  // "message: cause: cause ..." with empty messages skipped.
  std::string chain_text() const {
    std::string out;
    for (const Error* e = this; e; e = e->cause()) {
      if (e->message_.empty()) continue;
      if (!out.empty()) out += ": ";
      out += e->message_;
    }
    return out;
  }

  // Wraps this error as the cause of a new one.
  template <class E>
    requires std::is_enum_v<E>
  Error wrap(E kind, std::string message) const& {
    // Copies this error into a new node; causes further down are shared, not copied.
    return Error(kind, std::move(message), *this);
  }

 private:
  std::type_index type_;
  long long code_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets a function return anything T can be built from, such as a literal for a
  // Result<std::string>. Error and Result are excluded so that they reach their own constructors.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok(): std::get throws std::bad_variant_access when the Error is held.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok(): dereferencing an empty optional is undefined behaviour, not an exception.
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }
  void value() const {}

 private:
  // Empty means success, so a default-made Status is ok.
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace vz

#define VZ_CONCAT_INNER(a, b) a##b
#define VZ_CONCAT(a, b) VZ_CONCAT_INNER(a, b)

// VZ_TRY(auto x, expr): evaluates expr; on error returns it from the function.
#define VZ_TRY(lhs, expr)                                                   \
  auto VZ_CONCAT(vz_try_, __LINE__) = (expr);                               \
  if (!VZ_CONCAT(vz_try_, __LINE__)) return std::move(VZ_CONCAT(vz_try_, __LINE__)).error(); \
  lhs = std::move(VZ_CONCAT(vz_try_, __LINE__)).value()

// The do/while makes this one statement, usable as the body of an unbraced for. VZ_TRY expands to
// several statements and declares names in the enclosing scope, so it needs a block.
#define VZ_TRY_STATUS(expr)                                                 \
  do {                                                                      \
    auto vz_try_s = (expr);                                                 \
    if (!vz_try_s) return std::move(vz_try_s).error();                      \
  } while (0)

// The same inside coroutines.
#define VZ_CO_TRY(lhs, expr)                                                \
  auto VZ_CONCAT(vz_try_, __LINE__) = (expr);                               \
  if (!VZ_CONCAT(vz_try_, __LINE__)) co_return std::move(VZ_CONCAT(vz_try_, __LINE__)).error(); \
  lhs = std::move(VZ_CONCAT(vz_try_, __LINE__)).value()

#define VZ_CO_TRY_STATUS(expr)                                              \
  do {                                                                      \
    auto vz_try_s = (expr);                                                 \
    if (!vz_try_s) co_return std::move(vz_try_s).error();                   \
  } while (0)
