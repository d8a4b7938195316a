#pragma once

// The settings record's one table: each field's key, the member it fills (whose type sets
// the value rules: a text, or an unsigned integer of that width), the Args member that a
// present value replaces, and whether the array form must hold it. The reader, the writer,
// the merge into Args and the fuzz model all walk it.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/args.hpp"
#include "config/protocol_words.hpp"
#include "config/settings.hpp"
#include "core/record_fields.hpp"

namespace tarnwick {

// One field of the file. `required`: the array form must reach it (the object form may
// leave out any key). `also`: a further effect on Args of a present value.
template <class T, class Target>
struct SettingField : fields::Field<SavedSettings, std::optional<T>> {
    Target Args::*target;
    void (*also)(const T&, Args&);
};

enum class ArrayElement : bool { Optional, Required };

template <class T, class Target>
constexpr SettingField<T, Target> setting(std::string_view name, ArrayElement element,
                                          std::optional<T> SavedSettings::*member,
                                          Target Args::*target,
                                          void (*also)(const T&, Args&) = nullptr) {
    return {{name, element == ArrayElement::Required, member}, target, also};
}

// A saved protocol decides the transport, against --direct too.
inline void protocol_decides_direct(const std::string& protocol, Args& args) {
    args.direct = protocol == protocol_word::kDirect;
}

}  // namespace tarnwick

namespace tarnwick::fields {

// Each key is the name of the member it fills and of the Args member it replaces, spelt once.
#define TARNWICK_SETTING(name, element, ...)                    \
    setting(#name, ArrayElement::element, &SavedSettings::name, \
            &Args::name __VA_OPT__(, ) __VA_ARGS__)

// Declaration order: the key order of the file and the element order of the array form.
template <>
struct Layout<SavedSettings> {
    static constexpr auto fields = std::tuple{
        TARNWICK_SETTING(host, Required),
        TARNWICK_SETTING(port, Required),
        TARNWICK_SETTING(api_key, Required),
        TARNWICK_SETTING(protocol, Optional, &protocol_decides_direct),
        TARNWICK_SETTING(remote, Optional),
        TARNWICK_SETTING(quic_url, Optional),
        TARNWICK_SETTING(depth, Optional),
        TARNWICK_SETTING(tunnel_quic_url, Optional),
        TARNWICK_SETTING(tunnel_ibkr_host, Optional),
    };
};

#undef TARNWICK_SETTING

}  // namespace tarnwick::fields

namespace tarnwick::settings_layout {

// The value type of a field: what its optional member holds.
template <class Field>
using ValueOf = typename std::remove_cvref_t<decltype(std::declval<SavedSettings&>().*
                                                      std::declval<Field>().member)>::value_type;

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool kIsNumber =
    std::is_unsigned_v<T> && !std::is_same_v<T, bool> && std::numeric_limits<T>::digits <= 64;

inline constexpr std::size_t kFieldCount = fields::kFieldCount<SavedSettings>;

// The array form holds at least the leading required fields.
inline constexpr std::size_t kShortestArray = [] {
    std::size_t shortest = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (fields::is_required<SavedSettings>(i)) shortest = i + 1;
    }
    return shortest;
}();

consteval bool required_lead() {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (fields::is_required<SavedSettings>(i) != (i < kShortestArray)) return false;
    }
    return true;
}

template <class Field>
consteval bool sound_field() {
    using T = ValueOf<Field>;
    using Target =
        std::remove_cvref_t<decltype(std::declval<Args&>().*std::declval<Field>().target)>;
    static_assert(kIsText<T> || kIsNumber<T>, "a field is a text or an unsigned integer");
    static_assert(std::is_same_v<Target, T> || std::is_same_v<Target, std::optional<T>>,
                  "a field replaces an Args member of its own type");
    return true;
}

static_assert(fields::check::follows_declaration_order<SavedSettings>(),
              "the settings table lists every member of SavedSettings, in declaration order");
static_assert(fields::check::names_unique<SavedSettings>(), "two settings share a key");
static_assert(required_lead(), "the array form's required fields come first");
template <std::size_t... I>
consteval bool sound_fields(std::index_sequence<I...>) {
    return (sound_field<std::remove_cvref_t<decltype(fields::kField<SavedSettings, I>)>>() && ...);
}
static_assert(sound_fields(std::make_index_sequence<kFieldCount>{}));

}  // namespace tarnwick::settings_layout
