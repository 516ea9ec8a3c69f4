#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace varnelo {

// Replaces the file at `path` with `data` in one step: the bytes go to a temporary file in the same
// folder, which then takes the file's place, so a crash leaves either the old file or the new one,
// never a half-written one. Owner-only permissions. Throws AppException on failure.
// `beforeReplace` runs after the data is written and before the replacement (tests use it to
// simulate a crash at that moment).
void writeFileAtomically(const QString& path, const QByteArray& data,
                         const std::function<void()>& beforeReplace = {});

} // namespace varnelo
