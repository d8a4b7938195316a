#pragma once

// A record's fields in declaration order, written once as a table: each field's key, whether
// it is required, and the member it fills. Readers, writers and checks walk the table, so a
// record's layout has one home. A record gets its table by specialising Layout; the checks at
// the end tie a table to its record's members.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarnwick::fields {

template <class Record, class T>
struct Field {
    std::string_view name;
    bool required;
    T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> required_field(std::string_view name, T Record::*member) {
    return {name, true, member};
}
template <class Record, class T>
constexpr Field<Record, T> optional_field(std::string_view name, T Record::*member) {
    return {name, false, member};
}

// Specialised per record: `static constexpr auto fields = std::tuple{...};`, one entry per
// member in declaration order. An entry is a Field, or a type of its own that has a Field's
// `name`, `required` and `member`.
template <class Record>
struct Layout;

template <class T>
concept HasLayout = requires {
    Layout<T>::fields;
};

template <class Record>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Layout<Record>::fields)>;

template <class Record, std::size_t I>
inline constexpr auto kField = std::get<I>(Layout<Record>::fields);

template <class Record>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
    },
    Layout<Record>::fields);

template <class Record>
constexpr bool is_required(std::size_t index) {
    constexpr auto required = std::apply(
        [](const auto&... field) { return std::array<bool, sizeof...(field)>{field.required...}; },
        Layout<Record>::fields);
    return required[index];
}

// Bit i set: field i is required.
template <class Record>
inline constexpr std::uint32_t kRequiredFields = [] {
    static_assert(kFieldCount<Record> <= 32, "the required fields are kept in 32 bits");
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < kFieldCount<Record>; ++i) {
        if (is_required<Record>(i)) bits |= std::uint32_t{1} << i;
    }
    return bits;
}();

// The place of the field named `name`, or kFieldCount when the record has none.
template <class Record>
constexpr std::size_t field_named(std::string_view name) {
    const auto& names = kFieldNames<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return names.size();
}

// Calls `f` with the field at `index` (below kFieldCount) and returns what it returns. A
// chain of comparisons with constants, which the compiler turns into a switch.
// Inlined whole, so that the chain sits in its caller as the switch it stands for.
template <class Record, std::size_t I = 0, class F>
[[gnu::always_inline]] constexpr decltype(auto) with_field(std::size_t index, F&& f) {
    if constexpr (I + 1 == kFieldCount<Record>) {
        return f(kField<Record, I>);
    } else {
        if (index == I) return f(kField<Record, I>);
        return with_field<Record, I + 1>(index, std::forward<F>(f));
    }
}

// Whether `f` holds for every field.
template <class Record, class F>
constexpr bool all_fields(F&& f) {
    return std::apply([&](const auto&... field) { return (f(field) && ...); },
                      Layout<Record>::fields);
}

// Calls `f` with every field, in declaration order.
template <class Record, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Layout<Record>::fields);
}

// ---- checks of a table against its record ----

namespace check {

// Storage for a record that is never constructed: only its members' addresses are taken.
template <class Record>
union Unbuilt {
    Record record;
    char none;
    constexpr Unbuilt() : none() {}
    constexpr ~Unbuilt() {}
};

// The record's members in declaration order; binding them fails to compile unless the
// record has exactly N.
template <std::size_t N, class R>
constexpr auto members(R& r) {
    static_assert(N >= 2 && N <= 17, "extend members() to this many fields");
    if constexpr (N == 2) {
        auto& [a, b] = r;
        return std::tie(a, b);
    } else if constexpr (N == 3) {
        auto& [a, b, c] = r;
        return std::tie(a, b, c);
    } else if constexpr (N == 4) {
        auto& [a, b, c, d] = r;
        return std::tie(a, b, c, d);
    } else if constexpr (N == 5) {
        auto& [a, b, c, d, e] = r;
        return std::tie(a, b, c, d, e);
    } else if constexpr (N == 6) {
        auto& [a, b, c, d, e, f] = r;
        return std::tie(a, b, c, d, e, f);
    } else if constexpr (N == 7) {
        auto& [a, b, c, d, e, f, g] = r;
        return std::tie(a, b, c, d, e, f, g);
    } else if constexpr (N == 8) {
        auto& [a, b, c, d, e, f, g, h] = r;
        return std::tie(a, b, c, d, e, f, g, h);
    } else if constexpr (N == 9) {
        auto& [a, b, c, d, e, f, g, h, i] = r;
        return std::tie(a, b, c, d, e, f, g, h, i);
    } else if constexpr (N == 10) {
        auto& [a, b, c, d, e, f, g, h, i, j] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j);
    } else if constexpr (N == 11) {
        auto& [a, b, c, d, e, f, g, h, i, j, k] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k);
    } else if constexpr (N == 12) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
    } else if constexpr (N == 13) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l, m] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m);
    } else if constexpr (N == 14) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    } else if constexpr (N == 15) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o);
    } else if constexpr (N == 16) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
    } else {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q);
    }
}

template <class A, class B>
constexpr bool same_object(const A* a, const B* b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}

template <class Record, std::size_t... I>
consteval bool fills_members(std::index_sequence<I...>) {
    Unbuilt<Record> storage;
    Record& record = storage.record;
    const auto declared = members<sizeof...(I)>(record);
    return (same_object(&(record.*kField<Record, I>.member), &std::get<I>(declared)) && ...);
}

// Field i fills the record's i-th member, of its type: every member has its field, in
// declaration order, so a field's index is its place in the record.
template <class Record>
consteval bool follows_declaration_order() {
    return fills_members<Record>(std::make_index_sequence<kFieldCount<Record>>{});
}

template <class Record>
consteval bool names_unique() {
    const auto& names = kFieldNames<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}

}  // namespace check

}  // namespace tarnwick::fields
