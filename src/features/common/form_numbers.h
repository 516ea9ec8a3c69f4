#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

// Numbers typed into form fields and numbers shown on screens. Form input is read only through
// readFormNumber: the lenient JSON readers take "NaN" and "Infinity" for numbers, which a holding or
// a trade must never receive.

// The largest figure a form takes, in either sign: ten billion (yuan, shares, NAVs, rates, fees).
// Anything above it is a typing slip that would be stored, uploaded and shown as a 300-digit number.
inline constexpr double kFormFigureLimit = 1e10;

// How a form field's text reads: a number, or why it gives none.
enum class FormFigureStatus { number, empty, invalid, tooLarge };
struct FormFigure {
    FormFigureStatus status = FormFigureStatus::empty;
    std::optional<double> value;
};

// The text with blanks removed at both ends, read as a plain decimal number: an optional sign,
// digits with an optional "." and an optional exponent, at most kFormFigureLimit either way.
// Invalid: "NaN", "inf", "Infinity", hex, a decimal comma ("1,5"), digit grouping, trailing text.
// Too large: a plain decimal beyond the limit (also one beyond a double). Independent of the locale.
FormFigure readFormFigure(std::string_view text);
// readFormFigure's number, none for every other case.
std::optional<double> readFormNumber(std::string_view text);
// The refusal of a figure beyond the limit, naming its field: "持有金额不能超过 100 亿".
std::string formFigureLimitText(std::string_view fieldName);

// A stored number put back into a field: the shortest decimal text that reads back as the same
// number, a whole number ending in ".0"; an empty field for none or a non-finite number.
std::string storedNumberFieldText(std::optional<double> value);

// Where a signed figure gets a "+": before every value from 0 up, or only before values above 0.
enum class PlusSign { fromZero, aboveZero };

// `value` with `decimals` fixed decimals (half away from zero, "." whatever the locale); a value
// that rounds to zero is written without a "-". "--" for none or a non-finite number.
std::string formatFixed(std::optional<double> value, int decimals = 2);
// formatFixed with a "+" by `rule`; negative values carry their own "-". The sign follows the
// rounded value, so -0.001 at 2 decimals is "+0.00" (fromZero) or "0.00" (aboveZero).
std::string formatSigned(std::optional<double> value, PlusSign rule, int decimals = 2);

} // namespace varnelo
