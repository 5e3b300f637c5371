#pragma once

#include <QString>

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovan {

// What went wrong, in words a log line or a user can read.
struct Error {
    QString message;
};

// The one way a fallible operation reports: its value, or an Error. Nothing in the host
// throws across a component boundary.
//
//   Result<TlsIdentity> identity = makeIdentity(der, pem);
//   if (!identity)
//       return Error { u"Cannot use the stored identity: "_s + identity.error() };
//   use(*identity);
//
// A caller that must tell failures apart names its own error type as the second argument
// (`Result<Output, RunError>`); error() then returns that value instead of a message.
template <class T = void, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    Result(E error)
        : m_state(std::in_place_index<1>, std::move(error))
    {
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() &
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    decltype(auto) error() const
    {
        assert(!ok());
        if constexpr (std::is_same_v<E, Error>)
            return (std::get<1>(m_state).message);
        else
            return (std::get<1>(m_state));
    }

private:
    std::variant<T, E> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error.message))
        , m_failed(true)
    {
    }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const QString& error() const { return m_error; }

private:
    QString m_error;
    bool m_failed = false;
};

} // namespace tovan
