/*
 * Supplies one fixed status line, which is why its property can be constant.
 */
#include "features/home/shell/home_status_model.h"

namespace varnelo {

HomeStatusModel::HomeStatusModel(QObject* parent)
    : QObject(parent) {}

QString HomeStatusModel::statusText() const {
    return QStringLiteral("未登录状态下不保留本地数据");
}

} // namespace varnelo
