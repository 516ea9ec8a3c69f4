#include "core/sqlite/sqlite_worker.h"

#include <QThreadPool>

namespace varnelo {

QThreadPool& sqliteWorkerPool() {
    static QThreadPool* pool = [] {
        // Never destroyed: the process-wide connection lives until exit and may still be in use by
        // a statement when static destructors run.
        auto* created = new QThreadPool();
        created->setMaxThreadCount(1);
        created->setExpiryTimeout(-1);
        created->setObjectName(QStringLiteral("VarneloSqliteWorker"));
        return created;
    }();
    return *pool;
}

} // namespace varnelo
