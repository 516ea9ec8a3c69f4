#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// The month pages of the date picker: which month is shown, its cells, and the picked date. The
// QML dialog sets the range and the start date, then binds to the rest.
class DatePickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // YYYY-MM-DD texts; an empty text leaves that end open.
    Q_PROPERTY(QString firstDate READ firstDate WRITE setFirstDate NOTIFY pageChanged)
    Q_PROPERTY(QString lastDate READ lastDate WRITE setLastDate NOTIFY pageChanged)
    Q_PROPERTY(QString selectedDate READ selectedDate NOTIFY pageChanged)
    // "2026年3月".
    Q_PROPERTY(QString title READ title NOTIFY pageChanged)
    // One map per cell: "day" (text, empty for a blank), "date" (YYYY-MM-DD or empty), "enabled",
    // "selected", "today".
    Q_PROPERTY(QVariantList cells READ cells NOTIFY pageChanged)
    Q_PROPERTY(bool canShowPrevious READ canShowPrevious NOTIFY pageChanged)
    Q_PROPERTY(bool canShowNext READ canShowNext NOTIFY pageChanged)

public:
    explicit DatePickerModel(QObject* parent = nullptr);

    QString firstDate() const;
    void setFirstDate(const QString& date);
    QString lastDate() const;
    void setLastDate(const QString& date);
    QString selectedDate() const;
    QString title() const;
    QVariantList cells() const;
    bool canShowPrevious() const;
    bool canShowNext() const;

    // Shows the month of `initial` (read as a date, else `today`, kept within the range) with it picked.
    Q_INVOKABLE void start(const QString& initial, const QString& today);
    Q_INVOKABLE void showPreviousMonth();
    Q_INVOKABLE void showNextMonth();
    // Picks a date of the range; anything else is ignored.
    Q_INVOKABLE void select(const QString& date);

signals:
    void pageChanged();

private:
    QDate first_;
    QDate last_;
    QDate selected_;
    QDate today_;
    // The first of the month shown.
    QDate shown_;
};

} // namespace varnelo
