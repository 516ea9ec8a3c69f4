#pragma once

#include <QFile>
#include <QString>

#include <stdexcept>
#include <string>

namespace varnelo::testing {

// The bytes of a captured real reply in tests/fixtures/real (see SOURCES.md there).
inline std::string realFixture(const char* name) {
    QFile file(QStringLiteral(VARNELO_REAL_FIXTURES_DIR "/") + QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(std::string("missing real fixture: ") + name);
    }
    return file.readAll().toStdString();
}

} // namespace varnelo::testing
