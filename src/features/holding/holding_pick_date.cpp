/*
 * Asks the user for a date through the UI port and returns it as form text, handing the bounds to
 * the picker and checking its answer against them again.
 */
#include "features/holding/holding_pick_date.h"

#include "app/widgets/ui_port.h"
#include "features/common/form_dates.h"

namespace varnelo {

QCoro::Task<std::optional<std::string>> pickFormDate(UiPort& port, QString title, std::string initialText,
                                                     QDate today, QDate first, QDate last) {
    const QDate start = datePickerStartDate(initialText, today, first, last);
    UiRequest request = UiRequest::datePicker(
        title, QString::fromStdString(formDateText(start)), QString::fromStdString(formDateText(today)),
        QString::fromStdString(formDateText(first)), QString::fromStdString(formDateText(last)));
    auto asking = port.request(std::move(request));
    const UiResult result = co_await std::move(asking);
    if (!result.accepted) {
        co_return std::nullopt;
    }
    const auto date = readFormDate(result.value.toString().toStdString());
    // The answer arrives as text, so it is parsed again; first and last themselves are allowed,
    // and anything outside them gives none.
    if (!date || *date < first || *date > last) {
        co_return std::nullopt;
    }
    co_return formDateText(*date);
}

} // namespace varnelo
