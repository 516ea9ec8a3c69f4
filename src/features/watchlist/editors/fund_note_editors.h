#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

// A fund's note as typed in the note dialog: at most 200 characters. An edit that would pass the
// limit is refused whole and the previous text kept (checked here, after an input-method
// composition has ended, rather than by the field, which would cut the composition half way); a
// stored note longer than the limit is cut when loaded. Characters are Unicode code points; a cut
// never splits a surrogate pair.
class FundMemoDraft : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY textChanged)

public:
    static constexpr int kMaxLength = 200;

    using QObject::QObject;

    QString text() const { return text_; }
    // The note the dialog opens with, cut to the limit.
    Q_INVOKABLE void load(const QString& text);
    // An edit of the field that left its cursor at `cursor`: taken when it stays within the limit,
    // else refused. textChanged fires also on a refusal, so a field that shows the longer text is put
    // back. Returns where the cursor belongs in the text kept (a refused insertion's start).
    Q_INVOKABLE int edit(const QString& text, int cursor);
    void setText(const QString& text) { edit(text, static_cast<int>(text.size())); }
    // "n/200".
    QString counterText() const;

    static QString limitedText(const QString& text);
    static int characterCount(const QString& text);

signals:
    void textChanged();

private:
    QString text_;
};

// The two price reminders of a fund and their keys in its source map.
enum class FundReminderKind { change, nav };

const char* fundReminderKey(FundReminderKind kind);

// The field's first text: the stored value with 2 (change) or 4 (nav) decimals; empty when absent
// or not above 0.
std::string fundReminderPrefill(std::optional<double> value, FundReminderKind kind);

// A typed reminder: empty clears it; otherwise a finite plain decimal above 0.
struct FundReminderInput {
    bool valid = false;
    std::optional<double> value;
    bool operator==(const FundReminderInput&) const = default;
};
FundReminderInput readFundReminderInput(std::string_view text);
// Why a typed reminder is refused: a figure beyond the form limit names the reminder, anything else
// is "请输入有效的正数提醒值".
QString fundReminderInputError(std::string_view text, FundReminderKind kind);

} // namespace varnelo
