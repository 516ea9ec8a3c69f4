#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace varnelo {

// Lets go of an object a dialog or page binds to. Their bindings read it until QML has destroyed
// them, which comes later than the answer (deferred, and a Loader in the dialog defers its content
// once more; in a loop outside exec(), as in tests, never before the engine goes). While its dialog
// still stands the object becomes the dialog's child, deleted after the dialog's content; without
// one it goes with deleteLater.
void releaseDialogObject(QObject* object);
// Ties `object` to the dialog or page that shows it (QmlUiPort, when its host has made one).
void bindDialogObject(QObject* object, QObject* dialog);

struct ReleaseDialogObject {
    void operator()(QObject* object) const { releaseDialogObject(object); }
};
// Owns the object a dialog binds to (its model); see releaseDialogObject.
template <class T>
using DialogOwned = std::unique_ptr<T, ReleaseDialogObject>;

// What a flow asks the user for: a dialog or sheet of a kind, with its arguments. Kinds of the kit
// are "confirm", "textInput" and "choice" (see the builders below); a screen's own dialog is named
// by the qrc URL of its QML file, built on DialogFrame or BottomSheet.
struct UiRequest {
    QString kind;
    QVariantMap arguments;

    // A question with two buttons. `danger` draws the confirm button in the rise red.
    static UiRequest confirm(const QString& title, const QString& message, const QString& confirmText,
                             const QString& cancelText = QStringLiteral("取消"), bool danger = false);
    // A one-line text field, filled with `text`; the accepted value is the text as typed.
    static UiRequest textInput(const QString& title, const QString& label, const QString& text,
                               const QString& placeholder = {}, int maxLength = 0);
    // A sheet of options, each a map with "value" and "label"; the accepted value is the option's
    // "value".
    static UiRequest choice(const QString& title, const QVariantList& options, const QVariant& current = {});
    // A month calendar; dates are YYYY-MM-DD texts, days outside first..last (an empty end is open)
    // cannot be picked, `today` is the China date of the app's clock. The accepted value is the
    // picked date's text.
    static UiRequest datePicker(const QString& title, const QString& initial, const QString& today,
                                const QString& firstDate = {}, const QString& lastDate = {});

    // The same request as one the user must answer: no Escape, no tap outside, no cancel button.
    UiRequest withoutDismiss() const;
};

// How the user left it: accepted with a value, or dismissed (closed, Escape, a tap outside, or
// the window going away).
struct UiResult {
    bool accepted = false;
    QVariant value;

    static UiResult accept(QVariant value = true) { return {true, std::move(value)}; }
    static UiResult dismissed() { return {}; }
};

// A modal progress dialog the user cannot close (no button, no Escape, no tap outside). The flow
// that opened it updates its text and closes it; letting the handle go closes it too, so a flow that
// fails or stops half-way never leaves it standing.
class UiProgress {
public:
    virtual ~UiProgress() = default;
    virtual void setText(const QString& text) = 0;
    // Closes the dialog; later calls (and setText after it) do nothing.
    virtual void close() = 0;
};

// The one seam between C++ flows and dialogs: a flow awaits the user's answer here, so the flows of
// every screen run in tests against a scripted fake, without QML. After each wait the flow checks
// that its page still stands (a QPointer) before it touches anything.
class UiPort {
public:
    virtual ~UiPort() = default;
    virtual QCoro::Task<UiResult> request(UiRequest request) = 0;
    // A full page over the app's pages, with a back arrow, outside the router's paths: `page.kind`
    // is the qrc URL of a QML file built on PortPage, whose properties receive the arguments. Ends
    // when the page closes: back gives "dismissed", the page's accept(value) an accepted value.
    virtual QCoro::Task<UiResult> pushPage(UiRequest page) = 0;
    // Opens a progress dialog showing `text` at once.
    virtual std::unique_ptr<UiProgress> showProgress(const QString& text) = 0;
};

inline UiRequest UiRequest::confirm(const QString& title, const QString& message, const QString& confirmText,
                                    const QString& cancelText, bool danger) {
    return {QStringLiteral("confirm"),
            {{QStringLiteral("title"), title},
             {QStringLiteral("message"), message},
             {QStringLiteral("confirmText"), confirmText},
             {QStringLiteral("cancelText"), cancelText},
             {QStringLiteral("danger"), danger}}};
}

inline UiRequest UiRequest::textInput(const QString& title, const QString& label, const QString& text,
                                      const QString& placeholder, int maxLength) {
    return {QStringLiteral("textInput"),
            {{QStringLiteral("title"), title},
             {QStringLiteral("label"), label},
             {QStringLiteral("text"), text},
             {QStringLiteral("placeholder"), placeholder},
             {QStringLiteral("maxLength"), maxLength}}};
}

inline UiRequest UiRequest::choice(const QString& title, const QVariantList& options,
                                   const QVariant& current) {
    return {QStringLiteral("choice"),
            {{QStringLiteral("title"), title},
             {QStringLiteral("options"), options},
             {QStringLiteral("current"), current}}};
}

inline UiRequest UiRequest::datePicker(const QString& title, const QString& initial, const QString& today,
                                       const QString& firstDate, const QString& lastDate) {
    return {QStringLiteral("datePicker"),
            {{QStringLiteral("title"), title},
             {QStringLiteral("initialDate"), initial},
             {QStringLiteral("today"), today},
             {QStringLiteral("firstDate"), firstDate},
             {QStringLiteral("lastDate"), lastDate}}};
}

inline UiRequest UiRequest::withoutDismiss() const {
    UiRequest copy = *this;
    copy.arguments.insert(QStringLiteral("dismissible"), false);
    copy.arguments.insert(QStringLiteral("showCancel"), false);
    return copy;
}

} // namespace varnelo
