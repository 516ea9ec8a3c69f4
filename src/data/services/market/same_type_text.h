#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// The per-fund script writes its same-type list ("swithSameType") as an array literal of arrays of
// single-quoted entries, which is no JSON, so the script reader hands it back as its text:
//   [['017192_天弘中证工业有色金属_126.86','018132_博时…_126.31'],['008326_东财通信A_225.87']]
// The text is scanned as data, never evaluated: it is cut into group texts at every "'],['", the two
// brackets before the first and after the last group are dropped, and every single-quoted run of a
// group text (a quote, one or more other characters, a quote) is one entry, without its quotes.
// A blank text gives no group; a group text without a run gives an empty group.
std::vector<std::vector<std::string>> parseSameTypeGroupText(std::string_view text);

} // namespace varnelo
