#include "app/widgets/ui_port.h"

#include <QPointer>
#include <QVariant>

namespace varnelo {

namespace {

// The dynamic property of a bound object that holds its dialog (guarded: the dialog may go first).
constexpr const char* kBoundDialogProperty = "_varneloBoundDialog";

} // namespace

void bindDialogObject(QObject* object, QObject* dialog) {
    if (object != nullptr && dialog != nullptr) {
        object->setProperty(kBoundDialogProperty, QVariant::fromValue(QPointer<QObject>(dialog)));
    }
}

void releaseDialogObject(QObject* object) {
    if (object == nullptr) {
        return;
    }
    const QPointer<QObject> dialog = object->property(kBoundDialogProperty).value<QPointer<QObject>>();
    object->setProperty(kBoundDialogProperty, QVariant());
    if (dialog) {
        // QObject children go after the dialog's own items and a Loader's content.
        object->setParent(dialog);
        return;
    }
    object->deleteLater();
}

} // namespace varnelo
