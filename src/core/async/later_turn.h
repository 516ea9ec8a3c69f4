#pragma once

#include <QCoro/QCoroTask>

namespace varnelo {

// Resumes on a later turn of the event loop (after the events already queued).
QCoro::Task<> laterTurn();

} // namespace varnelo
