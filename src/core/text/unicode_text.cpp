/*
 * Trims, checks, repairs, lower-cases and sorts UTF-8 text held in plain strings. _decodeAt is the
 * shared core: trimText, isValidUtf8 and repairUtf8 move through the text by the length it
 * reports, and on an invalid sequence they stop, fail or replace it, in that order. Sorting
 * decodes nothing, since utf16Less needs only the first pair of differing bytes.
 */
#include "core/text/unicode_text.h"

#include <algorithm>

namespace varnelo {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at `pos`; sets `length` to the bytes it spans (1 for an invalid byte).
char32_t _decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // These bounds hold for the second byte only. They narrow after E0 and F0 to refuse forms
    // longer than needed, after ED to refuse surrogates, and after F4 to stay at or below
    // U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            lo = 0xA0;
        } else if (lead == 0xED) {
            hi = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return kInvalid;
    }
    // Must come before the loop, which reads up to pos + need without a check of its own.
    if (pos + need >= text.size()) {
        return kInvalid;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(pos + i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return kInvalid;
        }
        // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Set only on success; every failure leaves the length at 1.
    length = need + 1;
    return cp;
}

} // namespace

bool isTrimmableSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

std::string_view trimText(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        const char32_t cp = _decodeAt(text, begin, length);
        if (cp == kInvalid || !isTrimmableSpace(cp)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Step back over continuation bytes to the start of the last sequence.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t length = 0;
        const char32_t cp = _decodeAt(text, start, length);
        // The sequence must end exactly at `end`. A blank followed by a stray byte 0x80 decodes to
        // length 1 and ends one short, so trimming stops there.
        if (cp == kInvalid || start + length != end || !isTrimmableSpace(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool isValidUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t length = 0;
        if (_decodeAt(text, pos, length) == kInvalid) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        // An invalid sequence is replaced byte by byte: a cut-off E4 B8 gives two replacement
        // characters, because B8 cannot start a sequence either.
        if (_decodeAt(text, pos, length) == kInvalid) {
            out += "\xEF\xBF\xBD";
            ++pos;
            continue;
        }
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool utf16Less(std::string_view a, std::string_view b) {
    // When one text is the beginning of the other, the shorter sorts first; equal texts give
    // false, as std::sort requires of its comparison.
    const auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ai == a.end() || bi == b.end()) {
        return ai == a.end() && bi != b.end();
    }
    // UTF-8 byte order is code point order. The two disagree only where the first differing bytes
    // lead U+E000..U+FFFF (0xEE, 0xEF) and a supplementary character (0xF0..0xF4): move those below.
    const auto rank = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // F0 to F4 rank as EE to F2, and EE and EF as F3 and F4. So U+1F600 (lead F0, rank EE)
        // comes before U+E000 (lead EE, rank F3).
        if (byte >= 0xF0 && byte <= 0xF4) {
            return byte - 2;
        }
        if (byte == 0xEE || byte == 0xEF) {
            return byte + 5;
        }
        return static_cast<int>(byte);
    };
    return rank(*ai) < rank(*bi);
}

void sortInTextOrder(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end(),
              [](const std::string& a, const std::string& b) { return utf16Less(a, b); });
}

} // namespace varnelo
