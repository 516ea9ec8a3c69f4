#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class UiPort;

// Asks the date picker for a date of first..last, opening on `initialText` read as a date (else
// `today`); the picked date as YYYY-MM-DD, none when the picker was dismissed or gave no date.
QCoro::Task<std::optional<std::string>> pickFormDate(UiPort& port, QString title, std::string initialText,
                                                     QDate today, QDate first, QDate last);

} // namespace varnelo
