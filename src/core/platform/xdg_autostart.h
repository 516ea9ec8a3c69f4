#pragma once

#include <QString>

namespace varnelo {

// Starting with the user's session on free desktops: a desktop entry in the XDG autostart folder
// whose Exec line starts this program.
class XdgAutostart {
public:
    // `configHome` empty: XDG_CONFIG_HOME, else ~/.config. `programPath` empty: this executable.
    explicit XdgAutostart(QString configHome = {}, QString programPath = {});

    // <config home>/autostart/varnelo.desktop
    QString entryPath() const;
    // Writes the entry (atomically) or removes it; false when the file system refused.
    bool apply(bool enabled) const;
    bool isEnabled() const;

    // The Exec value for a program path: the path always quoted, with the quoting and string
    // escapes desktop entry files use ("\\\\" for a backslash, "\\$" for a dollar sign,
    // "%%" for a percent sign), so any path starts exactly that program and nothing else.
    static QString execValue(const QString& programPath);
    // The whole entry for a program path.
    static QString entryText(const QString& programPath);

private:
    QString configHome_;
    QString programPath_;
};

} // namespace varnelo
