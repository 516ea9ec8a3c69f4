#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// The status line of the home page until the controller publishes one.
class HomeStatusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString statusText READ statusText CONSTANT)

public:
    explicit HomeStatusModel(QObject* parent = nullptr);

    QString statusText() const;
};

} // namespace varnelo
