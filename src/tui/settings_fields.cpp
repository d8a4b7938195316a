#include "tui/settings_fields.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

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

template <auto Text, auto Run, auto Saved>
constexpr SettingsField field(std::string_view label, Shown shown, std::string_view hint,
                              GapAfter gap_after) {
    return {label, Text, shown, hint, gap_after, &run_value<Run>, &accepts<Saved>, &save<Saved>};
}

// The form text, the run's value and the saved value of a field share its name, spelt once.
#define TARNWICK_DIALOG_FIELD(name, label, shown, hint, gap_after)                                \
    field<&SettingsForm::name, &FeedState::name, &SavedSettings::name>(label, Shown::shown, hint, \
                                                                       GapAfter::gap_after)

constexpr std::array kFields{
    TARNWICK_DIALOG_FIELD(protocol, "  Protocol   ", Plain, "  (ws/quic/direct)", No),
    TARNWICK_DIALOG_FIELD(remote, "  Remote URL ", Plain, "", No),
    TARNWICK_DIALOG_FIELD(quic_url, "  QUIC URL   ", Plain, "", Yes),
    TARNWICK_DIALOG_FIELD(host, "  IBKR Host  ", Plain, "", No),
    TARNWICK_DIALOG_FIELD(port, "  IBKR Port  ", Plain, "", Yes),
    TARNWICK_DIALOG_FIELD(api_key, "  API Key    ", Masked, "", Yes),
};

#undef TARNWICK_DIALOG_FIELD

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
