#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnelo {

// Every enumeration that is stored or shown has a table of its value names beside it, and three
// helpers built from that table: `enumValueName(value)` ("realNav"), `<enumName>FromName(text)`
// (none for an unknown name) and `enumText(value)` ("FundRefreshMode.realNav", for logs).
template <typename Enum, std::size_t N>
using EnumNameTable = std::array<std::pair<Enum, std::string_view>, N>;

template <typename Enum, std::size_t N>
constexpr std::string_view enumNameIn(const EnumNameTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, name] : table) {
        if (entry == value) {
            return name;
        }
    }
    return {};
}

template <typename Enum, std::size_t N>
constexpr std::optional<Enum> enumValueIn(const EnumNameTable<Enum, N>& table, std::string_view name) {
    for (const auto& [entry, entryName] : table) {
        if (entryName == name) {
            return entry;
        }
    }
    return std::nullopt;
}

// "TypeName.valueName".
inline std::string qualifiedEnumText(std::string_view typeName, std::string_view valueName) {
    std::string text(typeName);
    text += '.';
    text += valueName;
    return text;
}

} // namespace varnelo
