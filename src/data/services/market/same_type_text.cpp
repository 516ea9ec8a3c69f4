#include "data/services/market/same_type_text.h"

#include "core/text/unicode_text.h"

namespace varnelo {

namespace {

constexpr std::string_view _kGroupBreak = "'],['";

// Drops up to two of `bracket` at the front (or the back) of `text`.
std::string_view _dropBrackets(std::string_view text, char bracket, bool front) {
    for (int i = 0; i < 2 && !text.empty(); ++i) {
        if (front && text.front() == bracket) {
            text.remove_prefix(1);
        } else if (!front && text.back() == bracket) {
            text.remove_suffix(1);
        }
    }
    return text;
}

// Every run of a quote, one or more other characters and a quote, leftmost first: an empty pair of
// quotes is no entry, and its second quote may open the next run.
std::vector<std::string> _quotedEntries(std::string_view group) {
    std::vector<std::string> entries;
    std::size_t open = group.find('\'');
    while (open != std::string_view::npos) {
        const std::size_t close = group.find('\'', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        if (close == open + 1) {
            open = close;
            continue;
        }
        entries.emplace_back(group.substr(open + 1, close - open - 1));
        open = group.find('\'', close + 1);
    }
    return entries;
}

} // namespace

std::vector<std::vector<std::string>> parseSameTypeGroupText(std::string_view text) {
    std::string_view body = trimText(text);
    body = _dropBrackets(_dropBrackets(body, '[', true), ']', false);
    if (trimText(body).empty()) {
        return {};
    }
    std::vector<std::vector<std::string>> groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = body.find(_kGroupBreak, start);
        // The quote before "],[" closes this group's last entry, the one after opens the next's.
        const std::size_t end = cut == std::string_view::npos ? body.size() : cut + 1;
        groups.push_back(_quotedEntries(body.substr(start, end - start)));
        if (cut == std::string_view::npos) {
            break;
        }
        start = cut + _kGroupBreak.size() - 1;
    }
    return groups;
}

} // namespace varnelo
