#include "tui/settings_fields.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/settings_layout.hpp"
#include "core/record_fields.hpp"
#include "tui/key_handling.hpp"
#include "tui/text_format.hpp"

namespace tarnwick {

namespace {

template <auto Member>
using MemberType = std::remove_cvref_t<decltype(std::declval<FeedState&>().*Member)>;
template <auto Member>
using SavedType =
    typename std::remove_cvref_t<decltype(std::declval<SavedSettings&>().*Member)>::value_type;

template <auto Run>
std::string run_value(const FeedState& state) {
    if constexpr (std::is_same_v<MemberType<Run>, std::string>) {
        return state.*Run;
    } else {
        static_assert(std::is_same_v<MemberType<Run>, std::uint16_t>, "a text or a port");
        return std::to_string(state.*Run);
    }
}

template <auto Saved>
bool accepts(std::string_view text) {
    if constexpr (std::is_same_v<SavedType<Saved>, std::uint16_t>) {
        return parse_port_text(text).has_value();
    } else {
        return true;
    }
}

template <auto Saved>
void save(std::string_view text, SavedSettings& saved) {
    if constexpr (std::is_same_v<SavedType<Saved>, std::uint16_t>) {
        saved.*Saved = parse_port_text(text);
    } else {
        static_assert(std::is_same_v<SavedType<Saved>, std::string>, "a text or a port");
        std::string trimmed = trim_unicode(text);
        saved.*Saved =
            trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    }
}

template <class A, class B>
constexpr bool same_member(A a, B b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}

// The place in kConnectionValues of the one value that fills the run's `Run` from the very
// Args member that the saved `Saved` replaces, or the count when there is no such one value:
// with it, the field opens with the value it saves, and new_feed_state fills that value.
template <auto Run, auto Saved>
consteval std::size_t connection_place() {
    std::size_t place = kConnectionValueCount;
    std::size_t ties = 0;
    std::size_t at = 0;
    std::apply(
        [&](const auto&... value) {
            const auto tie = [&](const auto& connection) {
                if (same_member(connection.member, Run)) {
                    fields::for_each_field<SavedSettings>([&](const auto& setting) {
                        if (same_member(setting.member, Saved) &&
                            same_member(setting.target, connection.source)) {
                            place = at;
                            ++ties;
                        }
                    });
                }
                ++at;
            };
            (tie(value), ...);
        },
        kConnectionValues);
    return ties == 1 ? place : kConnectionValueCount;
}

// A table row: the field, and the connection value it opens with (for the checks below).
struct DialogField {
    SettingsField field;
    std::size_t connection;
};

template <auto Text, auto Run, auto Saved>
constexpr DialogField field(std::string_view label, Shown shown, std::string_view hint,
                            GapAfter gap_after) {
    constexpr std::size_t connection = connection_place<Run, Saved>();
    static_assert(connection < kConnectionValueCount,
                  "a dialog field's run value is a connection value (feed/state.hpp) copied from "
                  "the Args member its saved value replaces (config/settings_layout.hpp)");
    return {{label, Text, shown, hint, gap_after, &run_value<Run>, &accepts<Saved>, &save<Saved>},
            connection};
}

// The form text, the run's value and the saved value of a field share its name, spelt once.
#define TARNWICK_DIALOG_FIELD(name, label, shown, hint, gap_after)                                \
    field<&SettingsForm::name, &FeedState::name, &SavedSettings::name>(label, Shown::shown, hint, \
                                                                       GapAfter::gap_after)

constexpr std::array kRows{
    TARNWICK_DIALOG_FIELD(protocol, "  Protocol   ", Plain, "  (ws/quic/direct)", No),
    TARNWICK_DIALOG_FIELD(remote, "  Remote URL ", Plain, "", No),
    TARNWICK_DIALOG_FIELD(quic_url, "  QUIC URL   ", Plain, "", Yes),
    TARNWICK_DIALOG_FIELD(host, "  IBKR Host  ", Plain, "", No),
    TARNWICK_DIALOG_FIELD(port, "  IBKR Port  ", Plain, "", Yes),
    TARNWICK_DIALOG_FIELD(api_key, "  API Key    ", Masked, "", Yes),
};

#undef TARNWICK_DIALOG_FIELD

constexpr auto kFields = [] {
    std::array<SettingsField, kRows.size()> fields{};
    for (std::size_t i = 0; i < kRows.size(); ++i) fields[i] = kRows[i].field;
    return fields;
}();

// The form's texts are declared in the table's order, then the focus: a form written as
// {protocol, ..., api_key, focus} puts each text in its field, and focus i is field i.
template <std::size_t... I>
consteval bool form_follows_the_table(std::index_sequence<I...>) {
    fields::check::Unbuilt<SettingsForm> storage;
    SettingsForm& form = storage.record;
    const auto declared = fields::check::members<sizeof...(I) + 1>(form);
    return ((&(form.*kFields[I].text) == &std::get<I>(declared)) && ...) &&
           &std::get<sizeof...(I)>(declared) == &form.focus;
}
static_assert(form_follows_the_table(std::make_index_sequence<kFields.size()>{}),
              "SettingsForm declares the dialog's texts in the table's order, then the focus");

// With every field tied to one connection value above, equal counts and distinct values make
// the tie one to one: the dialog shows every connection value, each once.
consteval bool shows_every_connection_value_once() {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        for (std::size_t j = i + 1; j < kRows.size(); ++j) {
            if (kRows[i].connection == kRows[j].connection) return false;
        }
    }
    return kRows.size() == kConnectionValueCount;
}
static_assert(shows_every_connection_value_once(),
              "the dialog has one field for each connection value of FeedState");

}  // namespace

std::span<const SettingsField> settings_fields() {
    return kFields;
}

std::string& SettingsForm::field(std::uint8_t index) {
    return this->*kFields[index % kFields.size()].text;
}

const std::string& SettingsForm::field(std::uint8_t index) const {
    return const_cast<SettingsForm*>(this)->field(index);
}

}  // namespace tarnwick
