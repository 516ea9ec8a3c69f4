/*
 * Holds a date picker's range, pick and shown month as QDate members and computes every property
 * from them when it is read. The methods that change a member emit pageChanged, the one signal
 * behind all properties, so QML reads them all again. Set the range before start(): start() fits
 * the pick into the range and turns to its month, while the range setters do neither. Until then
 * shown_ is invalid, the title and cells are empty and both paging checks are false.
 */
#include "features/common/date_picker_model.h"

#include "features/common/form_dates.h"

#include <QVariantMap>

namespace varnelo {
namespace {

// An empty or unreadable text becomes an invalid QDate, which the range checks read as an open
// end.
QDate _pickerDate(const QString& text) {
    return readFormDate(text.toStdString()).value_or(QDate());
}

QString _pickerText(const QDate& date) {
    return QString::fromStdString(formDateText(date));
}

} // namespace

DatePickerModel::DatePickerModel(QObject* parent)
    : QObject(parent) {}

QString DatePickerModel::firstDate() const {
    return _pickerText(first_);
}

void DatePickerModel::setFirstDate(const QString& date) {
    first_ = _pickerDate(date);
    emit pageChanged();
}

QString DatePickerModel::lastDate() const {
    return _pickerText(last_);
}

void DatePickerModel::setLastDate(const QString& date) {
    last_ = _pickerDate(date);
    emit pageChanged();
}

QString DatePickerModel::selectedDate() const {
    return _pickerText(selected_);
}

QString DatePickerModel::title() const {
    if (!shown_.isValid()) {
        return {};
    }
    return QStringLiteral("%1年%2月").arg(shown_.year()).arg(shown_.month());
}

QVariantList DatePickerModel::cells() const {
    QVariantList out;
    for (const DatePickerCell& cell :
         datePickerMonthCells(shown_.year(), shown_.month(), first_, last_, selected_)) {
        out.push_back(
            QVariantMap{{QStringLiteral("day"), cell.date ? QString::number(cell.date->day()) : QString()},
                        {QStringLiteral("date"), cell.date ? _pickerText(*cell.date) : QString()},
                        {QStringLiteral("enabled"), cell.enabled},
                        {QStringLiteral("selected"), cell.selected},
                        {QStringLiteral("today"), cell.date.has_value() && *cell.date == today_}});
    }
    return out;
}

bool DatePickerModel::canShowPrevious() const {
    // shown_ is a first of the month, so with first_ at 2026-03-15 April can go back (04-01 is
    // later) but March cannot.
    return shown_.isValid() && (!first_.isValid() || shown_ > first_);
}

bool DatePickerModel::canShowNext() const {
    // The next month needs only its first day in range: a last_ of 2026-03-01 still lets February
    // turn to March.
    return shown_.isValid() && (!last_.isValid() || shown_.addMonths(1) <= last_);
}

void DatePickerModel::start(const QString& initial, const QString& today) {
    // "Today" comes from the caller (the China date of the app's clock).
    today_ = _pickerDate(today);
    // An unreadable "today" falls back to an end of the range, so the page can still open on a
    // real month.
    const QDate todayDate = today_.isValid() ? today_ : (last_.isValid() ? last_ : first_);
    selected_ = datePickerStartDate(initial.toStdString(), todayDate, first_, last_);
    shown_ = QDate(selected_.year(), selected_.month(), 1);
    emit pageChanged();
}

void DatePickerModel::showPreviousMonth() {
    if (canShowPrevious()) {
        shown_ = shown_.addMonths(-1);
        emit pageChanged();
    }
}

void DatePickerModel::showNextMonth() {
    if (canShowNext()) {
        shown_ = shown_.addMonths(1);
        emit pageChanged();
    }
}

void DatePickerModel::select(const QString& date) {
    const QDate picked = _pickerDate(date);
    if (!picked.isValid() || (first_.isValid() && picked < first_) || (last_.isValid() && picked > last_)) {
        return;
    }
    selected_ = picked;
    emit pageChanged();
}

} // namespace varnelo
