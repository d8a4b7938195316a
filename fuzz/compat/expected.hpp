/*
 * Supplies std::unexpected, std::bad_expected_access, std::unexpect and std::expected, with a void
 * specialization, and only when <version> does not define __cpp_lib_expected. expected keeps
 * either a T or an E in an anonymous union, and has_ says which member is live. Each constructor
 * placement-news exactly one member. destroy() and the destructor end only that member. Assignment
 * takes its argument by value and rebuilds the live member from it. Only value() checks has_;
 * operator*, operator-> and error() read the union as they are.
 */
#pragma once

// Forced into every fuzz translation unit (clang++ -include). Clang 14, the fuzzing
// compiler, cannot use libstdc++ 12's <expected> (it needs conditionally trivial special
// members), so the header comes out empty there. This supplies the part of std::expected
// that the project uses. It steps aside wherever the library provides the real one.

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
  public:
    // The constraint keeps an unexpected argument out, so copies and moves of unexpected use the
    // implicit copy and move constructors.
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected>) constexpr explicit unexpected(Err&& e)
        : error_(std::forward<Err>(e)) {}
    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};
// The argument is taken by value, so it decays: unexpected(std::string("x")) gives
// unexpected<std::string>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
  public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const char* what() const noexcept override { return "bad expected access"; }
    const E& error() const& noexcept { return error_; }

  private:
    E error_;
};

struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    // Value-initializes T, so has_value() is true.
    expected() : has_(true) { ::new (&value_) T(); }
    // Excludes expected and unexpected<E>, so those go to the copy, move or error constructors.
    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, unexpected<E>> && is_constructible_v<T, U>)
        expected(U&& v)
        : has_(true) {
        ::new (&value_) T(std::forward<U>(v));
    }
    // G may differ from E when E can be built from it.
    template <class G>
    expected(const unexpected<G>& u) : has_(false) {
        ::new (&error_) E(u.error());
    }
    template <class G>
    expected(unexpected<G>&& u) : has_(false) {
        ::new (&error_) E(std::move(u).error());
    }
    expected(const expected& o) : has_(o.has_) {
        if (has_) {
            ::new (&value_) T(o.value_);
        } else {
            ::new (&error_) E(o.error_);
        }
    }
    expected(expected&& o) noexcept : has_(o.has_) {
        if (has_) {
            ::new (&value_) T(std::move(o.value_));
        } else {
            ::new (&error_) E(std::move(o.error_));
        }
    }
    // `o` is copied or moved in first. The current member is destroyed, and the member named by
    // o.has_ is then moved in.
    expected& operator=(expected o) {
        destroy();
        has_ = o.has_;
        if (has_) {
            ::new (&value_) T(std::move(o.value_));
        } else {
            ::new (&error_) E(std::move(o.error_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    bool has_value() const noexcept { return has_; }
    explicit operator bool() const noexcept { return has_; }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }
    T&& operator*() && { return std::move(value_); }
    T* operator->() { return std::addressof(value_); }
    const T* operator->() const { return std::addressof(value_); }
    T& value() & {
        // Throws with a copy of the stored error; operator* and operator-> do no such check.
        if (!has_) throw bad_expected_access<E>(error_);
        return value_;
    }
    const T& value() const& {
        if (!has_) throw bad_expected_access<E>(error_);
        return value_;
    }
    // Reads the error member whatever has_ holds; callers check has_value() first.
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }
    template <class U>
    T value_or(U&& other) const& {
        return has_ ? value_ : static_cast<T>(std::forward<U>(other));
    }

  private:
    // Ends the lifetime of the member named by has_; callers must set has_ and construct again
    // before any further use.
    void destroy() {
        if (has_) {
            value_.~T();
        } else {
            error_.~E();
        }
    }
    // A union with non-trivial members gets deleted special members, so the class defines each of
    // them itself.
    union {
        T value_;
        E error_;
    };
    bool has_;
};

template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // No member is constructed; error_ is live only while has_ is false.
    expected() : has_(true) {}
    template <class G>
    expected(const unexpected<G>& u) : has_(false) {
        ::new (&error_) E(u.error());
    }
    template <class G>
    expected(unexpected<G>&& u) : has_(false) {
        ::new (&error_) E(std::move(u).error());
    }
    expected(const expected& o) : has_(o.has_) {
        if (!has_) ::new (&error_) E(o.error_);
    }
    expected(expected&& o) noexcept : has_(o.has_) {
        if (!has_) ::new (&error_) E(std::move(o.error_));
    }
    expected& operator=(expected o) {
        // Destroys the old error only if one was live.
        if (!has_) error_.~E();
        has_ = o.has_;
        if (!has_) ::new (&error_) E(std::move(o.error_));
        return *this;
    }
    ~expected() {
        if (!has_) error_.~E();
    }

    bool has_value() const noexcept { return has_; }
    explicit operator bool() const noexcept { return has_; }
    // Does nothing, so *r compiles for void results as for the primary template.
    void operator*() const noexcept {}
    void value() const {
        if (!has_) throw bad_expected_access<E>(error_);
    }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    union {
        E error_;
    };
    bool has_;
};

}  // namespace std

#endif
