/*
 * Holds the memo text within its length limit and turns reminder figures into text and back.
 * Lengths count surrogate pairs as one character, while cursor positions and cuts use UTF-16
 * units.
 */
#include "features/watchlist/editors/fund_note_editors.h"

#include "core/text/unicode_text.h"
#include "features/common/form_numbers.h"

#include <algorithm>
#include <cmath>

namespace varnelo {

int FundMemoDraft::characterCount(const QString& text) {
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "a" followed by an emoji outside the basic plane has size 3 but counts as 2. An unpaired
        // surrogate counts as one.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        }
        ++count;
    }
    return count;
}

QString FundMemoDraft::limitedText(const QString& text) {
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Tested only at the start of a character, so the cut cannot split a pair.
        if (count == kMaxLength) {
            return text.left(i);
        }
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        }
        ++count;
    }
    return text;
}

void FundMemoDraft::load(const QString& text) {
    const QString limited = limitedText(text);
    // A text that had to be cut signals even when text_ stays the same, so the field can drop the
    // excess.
    if (limited == text_ && limited == text) {
        return;
    }
    text_ = limited;
    emit textChanged();
}

int FundMemoDraft::edit(const QString& text, int cursor) {
    if (characterCount(text) <= kMaxLength) {
        if (text != text_) {
            text_ = text;
            emit textChanged();
        }
        return cursor;
    }
    // The edit is refused whole: text_ stays, and the signal lets the field restore it. With 100
    // units stored, 103 offered and the cursor at 53, it returns to 50.
    emit textChanged();
    const qsizetype inserted = std::max<qsizetype>(0, text.size() - text_.size());
    return static_cast<int>(std::clamp<qsizetype>(cursor - inserted, 0, text_.size()));
}

QString FundMemoDraft::counterText() const {
    return QStringLiteral("%1/%2").arg(characterCount(text_)).arg(kMaxLength);
}

const char* fundReminderKey(FundReminderKind kind) {
    return kind == FundReminderKind::change ? "reminderChangeRange" : "reminderNavTarget";
}

std::string fundReminderPrefill(std::optional<double> value, FundReminderKind kind) {
    if (!value || !std::isfinite(*value) || *value <= 0) {
        return {};
    }
    return formatFixed(value, kind == FundReminderKind::change ? 2 : 4);
}

FundReminderInput readFundReminderInput(std::string_view text) {
    const std::optional<double> number = readFormNumber(text);
    if (!number) {
        // readFormNumber gives none for a blank text too: only that one clears the reminder.
        if (!trimText(text).empty()) {
            return {};
        }
        return {.valid = true, .value = std::nullopt};
    }
    // Zero is refused, not read as clearing the reminder.
    if (!std::isfinite(*number) || *number <= 0) {
        return {};
    }
    return {.valid = true, .value = number};
}

QString fundReminderInputError(std::string_view text, FundReminderKind kind) {
    // Reads the text again to tell an oversized figure from other invalid input.
    if (readFormFigure(text).status == FormFigureStatus::tooLarge) {
        return QString::fromStdString(
            formFigureLimitText(kind == FundReminderKind::change ? "涨跌提醒" : "净值提醒"));
    }
    return QStringLiteral("请输入有效的正数提醒值");
}

} // namespace varnelo
