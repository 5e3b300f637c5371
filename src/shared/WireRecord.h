#pragma once

// The one way to declare a wire record: list its fields once, and this header derives
// both the JSON writer and the JSON reader from that list.
//
//   struct PairingRequest {
//       QString code;
//       QString clientDeviceID;
//       static constexpr auto wireFields()
//       {
//           return std::tuple { wire::field("code", &PairingRequest::code),
//                               wire::field("clientDeviceId", &PairingRequest::clientDeviceID) };
//       }
//   };
//
// Keys are written in snake case and read in either spelling; optional fields are
// omitted when empty and read as absent when missing or null; required fields must be
// present with the right JSON type; unknown keys are ignored. Enumerations declare their
// raw strings with a `wireEnumValues(E)` function found by argument-dependent lookup.
//
// A record that declares `static constexpr bool wireLiteralKeys = true;` writes and reads
// its keys exactly as declared, with no case conversion (for peers other than the phone).
//
// Two refinements for records that several producers write:
// - `wire::field(key, member, wire::omitEmpty)`: an optional field that is also left out
//   when its value is present but empty.
// - A record that names a `WireReadForm` (itself a record) and a static
//   `fromWireReadForm(WireReadForm&&, T&, DecodeError&)` is read through that form, so
//   its reader can accept more spellings than its writer produces.
//
// A tagged union travels as one flat object: a struct holding a std::variant of records
// declares `static constexpr auto wireUnion() { return wire::flatUnion("type", &U::value); }`
// and each alternative declares `static constexpr Tag wireTag`. The tag key carries the
// alternative's raw tag value and the alternative's fields follow in the same object.

#include "Base64.h"
#include "KeyCase.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovan::wire {

// ---------------------------------------------------------------------------------------
// Field declarations

template <std::size_t N>
struct FieldKey {
    std::array<char, N> name {};
    std::array<char, 2 * N> snake {};
    // Both spellings as they go out, quotes and colon included: a record writes its keys
    // with one copy each, never scanning them for escapes.
    std::array<char, N + 3> quotedName {};
    std::array<char, 2 * N + 3> quotedSnake {};
    std::size_t nameLength = 0;
    std::size_t snakeLength = 0;

    constexpr explicit FieldKey(const char (&key)[N])
    {
        nameLength = N - 1;
        for (std::size_t i = 0; i < nameLength; ++i) {
            // Not a constant expression, so a key that JSON would have to escape does not build.
            if (key[i] == '"' || key[i] == '\\' || static_cast<unsigned char>(key[i]) < 0x20)
                throw "a field key must not need escaping";
            name[i] = key[i];
        }
        snakeLength = toSnakeCase(std::string_view(name.data(), nameLength), snake.data());
        quote(declared(), quotedName.data());
        quote(written(), quotedSnake.data());
    }
    constexpr std::string_view declared() const { return { name.data(), nameLength }; }
    constexpr std::string_view written() const { return { snake.data(), snakeLength }; }
    constexpr std::string_view quotedDeclared() const { return { quotedName.data(), nameLength + 3 }; }
    constexpr std::string_view quotedWritten() const { return { quotedSnake.data(), snakeLength + 3 }; }

private:
    static constexpr void quote(std::string_view key, char* out)
    {
        *out++ = '"';
        for (const char c : key)
            *out++ = c;
        *out++ = '"';
        *out = ':';
    }
};

template <class Record, class Member, std::size_t N>
struct Field {
    FieldKey<N> key;
    Member Record::*member;
    bool omitEmpty = false;
    using Type = Member;
};

template <class Record, class Member, std::size_t N>
constexpr Field<Record, Member, N> field(const char (&key)[N], Member Record::*member)
{
    return { FieldKey<N>(key), member };
}

struct OmitEmpty { };
inline constexpr OmitEmpty omitEmpty {};

template <class Record, class Member, std::size_t N>
requires requires(const Member& m)
{
    m->isEmpty();
}
constexpr Field<Record, Member, N> field(const char (&key)[N], Member Record::*member, OmitEmpty)
{
    return { FieldKey<N>(key), member, true };
}

template <class T>
concept Record = requires
{
    T::wireFields();
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e)
{
    wireEnumValues(e);
};

template <WireEnum E>
constexpr std::string_view rawValue(E value)
{
    for (const auto& [candidate, raw] : wireEnumValues(value))
        if (candidate == value)
            return raw;
    return {};
}

template <class T>
struct IsOptional : std::false_type {
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
};

// ---------------------------------------------------------------------------------------
// Writer: compact JSON into a buffer of its own, no intermediate tree. A listing or a
// status writes hundreds of thousands of small pieces: each goes in with a bounds check and
// a copy, not a call into QByteArray.

class JsonWriter {
public:
    explicit JsonWriter(qsizetype expectedSize = 256);
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void raw(char c)
    {
        makeRoom(1);
        *m_end++ = c;
    }
    void raw(std::string_view s)
    {
        if (s.empty())
            return;
        makeRoom(s.size());
        std::memcpy(m_end, s.data(), s.size());
        m_end += s.size();
    }
    void key(std::string_view k)
    {
        string(k);
        raw(':');
    }
    // Text that is UTF-8 already, escaped as JSON needs.
    void string(std::string_view utf8);
    // The same without the quotes around it: a piece of a string the caller opens and
    // closes with raw('"').
    void escaped(std::string_view utf8);
    // The UTF-8 that QString::toUtf8() gives (a lone surrogate becomes "?"), escaped, written
    // straight into the buffer without a converted copy of the text.
    void string(const QString& text) { string(QStringView(text)); }
    void string(QStringView text);
    void base64(QByteArrayView bytes)
    {
        raw('"');
        makeRoom(base64::encodedSize(static_cast<std::size_t>(bytes.size())));
        m_end = base64::encodeInto(bytes, m_end);
        raw('"');
    }
    template <std::integral I>
    void integer(I v)
    {
        // Twenty digits and a sign at most, written in place.
        constexpr std::size_t kMaxDigits = 21;
        makeRoom(kMaxDigits);
        m_end = std::to_chars(m_end, m_end + kMaxDigits, v).ptr;
    }
    // Non-finite numbers have no JSON form: the caller's encoding fails.
    bool number(double v);
    void json(const boost::json::value& v);

    // Room for `bytes` more at once: a writer of a large record that knows about how much it
    // writes grows the buffer once instead of doubling it again and again.
    void reserve(std::size_t bytes) { makeRoom(bytes); }

    // What was written; the writer is empty afterwards.
    QByteArray take();

private:
    void makeRoom(std::size_t bytes)
    {
        if (static_cast<std::size_t>(m_limit - m_end) < bytes)
            grow(bytes);
    }
    void grow(std::size_t bytes);

    // Sized to its capacity; only the bytes before m_end are written.
    QByteArray m_out;
    char* m_end = nullptr;
    char* m_limit = nullptr;
};

// ---------------------------------------------------------------------------------------
// Reader context: collects the first error with the path of the failing key.

class DecodeError {
public:
    bool failed() const { return !m_message.empty(); }
    const std::string& message() const { return m_message; }
    bool fail(std::string message)
    {
        if (m_message.empty())
            m_message = std::move(message);
        return false;
    }
    // Prefixes the key to the inner failure, building the path outward.
    bool failAt(std::string_view key, std::string message)
    {
        fail(std::move(message));
        m_message = std::string(key) + ": " + m_message;
        return false;
    }

private:
    std::string m_message;
};

const char* jsonKindName(const boost::json::value& v);

// ---------------------------------------------------------------------------------------
// Value codecs. Each provides write(JsonWriter&, const T&) -> bool and
// read(const boost::json::value&, T&, DecodeError&) -> bool.

template <class T, class Enable = void>
struct ValueCodec;

template <>
struct ValueCodec<bool> {
    static bool write(JsonWriter& w, bool v)
    {
        w.raw(v ? std::string_view("true") : std::string_view("false"));
        return true;
    }
    static bool read(const boost::json::value& v, bool& out, DecodeError& err)
    {
        if (!v.is_bool())
            return err.fail(std::string("expected a boolean, found ") + jsonKindName(v));
        out = v.get_bool();
        return true;
    }
};

bool readInteger(const boost::json::value& v, std::int64_t& out, DecodeError& err);
bool readInteger(const boost::json::value& v, std::uint64_t& out, DecodeError& err);

template <std::integral I>
requires(!std::same_as<I, bool>) struct ValueCodec<I> {
    static bool write(JsonWriter& w, I v)
    {
        w.integer(v);
        return true;
    }
    static bool read(const boost::json::value& v, I& out, DecodeError& err)
    {
        if constexpr (std::is_signed_v<I>) {
            std::int64_t wide = 0;
            if (!readInteger(v, wide, err))
                return false;
            if (wide < std::numeric_limits<I>::min() || wide > std::numeric_limits<I>::max())
                return err.fail("number out of range");
            out = static_cast<I>(wide);
        } else {
            std::uint64_t wide = 0;
            if (!readInteger(v, wide, err))
                return false;
            if (wide > std::numeric_limits<I>::max())
                return err.fail("number out of range");
            out = static_cast<I>(wide);
        }
        return true;
    }
};

template <>
struct ValueCodec<double> {
    static bool write(JsonWriter& w, double v) { return w.number(v); }
    static bool read(const boost::json::value& v, double& out, DecodeError& err);
};

template <>
struct ValueCodec<QString> {
    static bool write(JsonWriter& w, const QString& v)
    {
        w.string(v);
        return true;
    }
    static bool read(const boost::json::value& v, QString& out, DecodeError& err);
};

// UTF-8 that its owner has made what the phone is to read, written as it is (escaped): for
// records that only go out and are written from text kept as UTF-8. A view, so never read.
template <>
struct ValueCodec<std::string_view> {
    static bool write(JsonWriter& w, std::string_view v)
    {
        w.string(v);
        return true;
    }
};

// Byte buffers travel as base64 text.
template <>
struct ValueCodec<QByteArray> {
    static bool write(JsonWriter& w, const QByteArray& v)
    {
        w.base64(v);
        return true;
    }
    static bool read(const boost::json::value& v, QByteArray& out, DecodeError& err);
};

// Free-form JSON (tool inputs and the like) passes through untouched.
template <>
struct ValueCodec<boost::json::value> {
    static bool write(JsonWriter& w, const boost::json::value& v)
    {
        w.json(v);
        return true;
    }
    static bool read(const boost::json::value& v, boost::json::value& out, DecodeError&)
    {
        out = v;
        return true;
    }
};

template <WireEnum E>
struct ValueCodec<E> {
    static bool write(JsonWriter& w, E v)
    {
        for (const auto& [value, raw] : wireEnumValues(E {}))
            if (value == v) {
                w.string(std::string_view(raw));
                return true;
            }
        return false;
    }
    static bool read(const boost::json::value& v, E& out, DecodeError& err)
    {
        if (!v.is_string())
            return err.fail(std::string("expected a string, found ") + jsonKindName(v));
        const std::string_view text(v.get_string());
        for (const auto& [value, raw] : wireEnumValues(E {}))
            if (text == std::string_view(raw)) {
                out = value;
                return true;
            }
        return err.fail("unknown value \"" + std::string(text) + "\"");
    }
};

template <class T>
struct ValueCodec<std::vector<T>> {
    static bool write(JsonWriter& w, const std::vector<T>& items)
    {
        w.raw('[');
        bool first = true;
        for (const T& item : items) {
            if (!first)
                w.raw(',');
            first = false;
            if (!ValueCodec<T>::write(w, item))
                return false;
        }
        w.raw(']');
        return true;
    }
    static bool read(const boost::json::value& v, std::vector<T>& out, DecodeError& err)
    {
        if (!v.is_array())
            return err.fail(std::string("expected an array, found ") + jsonKindName(v));
        const auto& array = v.get_array();
        out.clear();
        out.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            T item {};
            if (!ValueCodec<T>::read(array[i], item, err))
                return err.failAt("[" + std::to_string(i) + "]", "invalid item");
            out.push_back(std::move(item));
        }
        return true;
    }
};

// Maps keep their keys exactly as they are: no case conversion.
template <class T>
struct ValueCodec<std::map<QString, T>> {
    static bool write(JsonWriter& w, const std::map<QString, T>& items)
    {
        w.raw('{');
        bool first = true;
        for (const auto& [k, item] : items) {
            if (!first)
                w.raw(',');
            first = false;
            w.string(k);
            w.raw(':');
            if (!ValueCodec<T>::write(w, item))
                return false;
        }
        w.raw('}');
        return true;
    }
    static bool read(const boost::json::value& v, std::map<QString, T>& out, DecodeError& err)
    {
        if (!v.is_object())
            return err.fail(std::string("expected an object, found ") + jsonKindName(v));
        out.clear();
        for (const auto& member : v.get_object()) {
            T item {};
            if (!ValueCodec<T>::read(member.value(), item, err))
                return err.failAt(member.key(), "bad map value");
            out.emplace(QString::fromUtf8(member.key().data(), static_cast<qsizetype>(member.key().size())),
                        std::move(item));
        }
        return true;
    }
};

// ---------------------------------------------------------------------------------------
// Records

namespace detail {

// A JSON key converted from snake case; keys without "_" are used as they are.
class CamelKey {
public:
    explicit CamelKey(std::string_view jsonKey)
    {
        if (jsonKey.find('_') == std::string_view::npos) {
            m_view = jsonKey;
        } else if (jsonKey.size() <= sizeof m_inline) {
            m_view = { m_inline, fromSnakeCase(jsonKey, m_inline) };
        } else {
            m_heap = fromSnakeCase(jsonKey);
            m_view = m_heap;
        }
    }
    std::string_view view() const { return m_view; }

private:
    char m_inline[64];
    std::string m_heap;
    std::string_view m_view;
};

// `quotedKey` is the key as it goes out, quotes and colon included.
template <class Member>
bool writeMember(JsonWriter& w, bool& first, std::string_view quotedKey, const Member& value, bool omitEmpty = false)
{
    if constexpr (IsOptional<Member>::value) {
        if (!value)
            return true;
        if constexpr (requires { value->isEmpty(); })
            if (omitEmpty && value->isEmpty())
                return true;
        return writeMember(w, first, quotedKey, *value);
    } else {
        if (!first)
            w.raw(',');
        first = false;
        w.raw(quotedKey);
        return ValueCodec<Member>::write(w, value);
    }
}

template <class Member>
bool readMember(const boost::json::value* json, std::string_view key, Member& out, DecodeError& err)
{
    if constexpr (IsOptional<Member>::value) {
        if (!json || json->is_null()) {
            out.reset();
            return true;
        }
        typename Member::value_type inner {};
        if (!ValueCodec<typename Member::value_type>::read(*json, inner, err))
            return err.failAt(key, "invalid value");
        out = std::move(inner);
        return true;
    } else {
        if (!json)
            return err.failAt(key, "missing required key");
        if (!ValueCodec<Member>::read(*json, out, err))
            return err.failAt(key, "invalid value");
        return true;
    }
}

} // namespace detail

template <class T>
concept ReadThroughForm = requires(typename T::WireReadForm form, T& out, DecodeError& err)
{
    {
        T::fromWireReadForm(std::move(form), out, err)
        } -> std::same_as<bool>;
};

template <class T>
concept LiteralKeys = requires
{
    requires T::wireLiteralKeys;
};

template <Record T>
struct ValueCodec<T> {
    static constexpr auto fields = T::wireFields();
    static constexpr std::size_t fieldCount = std::tuple_size_v<decltype(fields)>;

    static bool write(JsonWriter& w, const T& record)
    {
        w.raw('{');
        bool first = true;
        const bool ok = writeFields(w, first, record);
        w.raw('}');
        return ok;
    }

    // The record's members, written into an object that is already open.
    static bool writeFields(JsonWriter& w, bool& first, const T& record)
    {
        return std::apply(
            [&](const auto&... f) {
                return (detail::writeMember(w, first, LiteralKeys<T> ? f.key.quotedDeclared() : f.key.quotedWritten(),
                                            record.*(f.member), f.omitEmpty)
                        && ...);
            },
            fields);
    }

    static bool read(const boost::json::value& v, T& out, DecodeError& err)
    {
        if constexpr (ReadThroughForm<T>) {
            typename T::WireReadForm form {};
            if (!ValueCodec<typename T::WireReadForm>::read(v, form, err))
                return false;
            return T::fromWireReadForm(std::move(form), out, err);
        } else {
            return readFields(v, out, err);
        }
    }

private:
    static bool readFields(const boost::json::value& v, T& out, DecodeError& err)
    {
        if (!v.is_object())
            return err.fail(std::string("expected an object, found ") + jsonKindName(v));
        Found found {};
        for (const auto& member : v.get_object()) {
            if constexpr (LiteralKeys<T>) {
                claim(std::string_view(member.key()), &member.value(), found, std::make_index_sequence<fieldCount> {});
            } else {
                detail::CamelKey name(member.key());
                claim(name.view(), &member.value(), found, std::make_index_sequence<fieldCount> {});
            }
        }
        return readAll(found, out, err, std::make_index_sequence<fieldCount> {});
    }

    using Found = std::array<const boost::json::value*, fieldCount>;

    // The first JSON key that maps to a field wins, as with a dictionary built from the
    // object's keys in document order.
    template <std::size_t... I>
    static void claim(std::string_view name, const boost::json::value* value, Found& found, std::index_sequence<I...>)
    {
        const auto take = [&](std::size_t i) {
            if (!found[i])
                found[i] = value;
            return true;
        };
        (void)((std::get<I>(fields).key.declared() == name && take(I)) || ...);
    }

    template <std::size_t... I>
    static bool readAll(const Found& found, T& out, DecodeError& err, std::index_sequence<I...>)
    {
        return (detail::readMember(found[I], std::get<I>(fields).key.declared(), out.*(std::get<I>(fields).member), err)
                && ...);
    }
};

// Whether records A and B write the same keys, in the same order and spelling: for a second
// form of a record that writes the same object from other storage, so that the two forms
// cannot drift apart. The values' JSON forms are their writer's to keep equal.
template <Record A, Record B>
constexpr bool sameKeys()
{
    constexpr auto a = A::wireFields();
    constexpr auto b = B::wireFields();
    constexpr std::size_t count = std::tuple_size_v<decltype(a)>;
    if constexpr (count != std::tuple_size_v<decltype(b)> || LiteralKeys<A> != LiteralKeys<B>) {
        return false;
    } else {
        return [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            return ((std::get<I>(a).key.declared() == std::get<I>(b).key.declared()
                     && std::get<I>(a).omitEmpty == std::get<I>(b).omitEmpty
                     && IsOptional<typename std::tuple_element_t<I, decltype(a)>::Type>::value
                         == IsOptional<typename std::tuple_element_t<I, decltype(b)>::Type>::value)
                    && ...);
        }
        (std::make_index_sequence<count> {});
    }
}

// ---------------------------------------------------------------------------------------
// Flat tagged unions

template <class Owner, class Variant, std::size_t N>
struct UnionDeclaration {
    FieldKey<N> tagKey;
    Variant Owner::*member;
};

template <class Owner, class Variant, std::size_t N>
constexpr UnionDeclaration<Owner, Variant, N> flatUnion(const char (&tagKey)[N], Variant Owner::*member)
{
    return { FieldKey<N>(tagKey), member };
}

template <class T>
concept FlatUnion = requires
{
    T::wireUnion();
};

// What can travel as a whole payload: a record or a flat union.
template <class T>
concept WireObject = Record<T> || FlatUnion<T>;

template <FlatUnion T>
struct ValueCodec<T> {
    static constexpr auto declaration = T::wireUnion();
    using Variant = std::remove_cvref_t<decltype(std::declval<T&>().*(declaration.member))>;

    static bool write(JsonWriter& w, const T& value)
    {
        return std::visit(
            [&](const auto& alternative) {
                using Alternative = std::remove_cvref_t<decltype(alternative)>;
                w.raw('{');
                bool first = true;
                const bool ok = detail::writeMember(w, first, declaration.tagKey.quotedWritten(), Alternative::wireTag)
                    && ValueCodec<Alternative>::writeFields(w, first, alternative);
                w.raw('}');
                return ok;
            },
            value.*(declaration.member));
    }

    static bool read(const boost::json::value& v, T& out, DecodeError& err)
    {
        if (!v.is_object())
            return err.fail(std::string("expected an object, found ") + jsonKindName(v));
        const boost::json::value* tagJson = nullptr;
        for (const auto& member : v.get_object()) {
            if (detail::CamelKey(member.key()).view() == declaration.tagKey.declared()) {
                tagJson = &member.value();
                break;
            }
        }
        using Tag = std::remove_cvref_t<decltype(std::variant_alternative_t<0, Variant>::wireTag)>;
        Tag tag {};
        if (!detail::readMember(tagJson, declaration.tagKey.declared(), tag, err))
            return false;
        return readAlternative(v, tag, out, err, std::make_index_sequence<std::variant_size_v<Variant>> {});
    }

private:
    template <std::size_t... I>
    static bool readAlternative(const boost::json::value& v, auto tag, T& out, DecodeError& err,
                                std::index_sequence<I...>)
    {
        bool matched = false;
        bool ok = false;
        const auto tryOne = [&]<std::size_t Index>(std::integral_constant<std::size_t, Index>) {
            using Alternative = std::variant_alternative_t<Index, Variant>;
            if (matched || Alternative::wireTag != tag)
                return;
            matched = true;
            Alternative alternative {};
            ok = ValueCodec<Alternative>::read(v, alternative, err);
            if (ok)
                out.*(declaration.member) = std::move(alternative);
        };
        (tryOne(std::integral_constant<std::size_t, I> {}), ...);
        if (!matched)
            return err.failAt(declaration.tagKey.declared(), "no record for this value");
        return ok;
    }
};

} // namespace tovan::wire
