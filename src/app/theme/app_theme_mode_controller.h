#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

class KeyValueStore;

// Keeps the chosen theme mode and remembers it in the key-value store. The state starts as "dark"
// until `initialize` has read the store.
class AppThemeModeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the app scope")
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(bool dark READ isDark NOTIFY modeChanged)

public:
    static constexpr const char* kModeKey = "varnelo.apk.theme.mode";
    // Written by releases that had only a light and a dark look.
    static constexpr const char* kLegacyDarkKey = "varnelo.apk.theme.dark";

    explicit AppThemeModeController(KeyValueStore& store, QObject* parent = nullptr);

    QString mode() const { return mode_; }
    bool isDark() const;

    // Reads the stored mode (or the legacy flag); a failed read is logged and leaves the mode as it is.
    void initialize();

    // The mode changes at once, then it is stored. Returns the failure text of the write, empty on
    // success; the new mode stays either way.
    Q_INVOKABLE QString setMode(const QString& mode);
    // The theme button: the next mode of the cycle.
    Q_INVOKABLE QString cycle();

signals:
    void modeChanged();

private:
    void _publish(const QString& mode);

    KeyValueStore& store_;
    QString mode_;
};

} // namespace varnelo
