#pragma once

#include "app/services/ocr_import_service.h"
#include "app/widgets/ui_port.h"
#include "features/watchlist/scan_import/scan_import_matching.h"

#include <QVariantMap>

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// Where the user chose to import: a holding platform (no id), "全部" (an empty id) or a group (its
// id). `name` is what the final message calls it.
struct BatchFundImportTarget {
    std::optional<std::string> id;
    std::string platform;
    std::string name;

    bool operator==(const BatchFundImportTarget&) const = default;
};

// The arguments of the import sheet (ScanImportSheet.qml): "subtitle", "options" (maps with "key",
// "title", "subtitle", "icon", "hasId", "targetId", "platform", "name"; the first option of each
// kind may carry "gapBefore"), "selectedKey", "showWarning" and "previews" (maps with "position",
// "title", "code", "amountLine", "gainsLine", "gainsTone" ("rise", "fall", "muted") and
// "statusLine"). Every rule of the sheet is here; the QML only lays them out.
QVariantMap batchImportSheetArguments(int fundCount, bool hasHoldingData,
                                      const std::vector<BatchFundImportPreview>& previews,
                                      const std::string& recommendedPlatform, const JsonList& groups);
// The chosen target of an accepted sheet (its value is the chosen option's map); none otherwise.
std::optional<BatchFundImportTarget> batchImportTargetFromSheet(const UiResult& result);
// One preview line as the card shows it (position counted from 1).
QVariantMap batchImportPreviewLine(const BatchFundImportPreview& preview, int position);
// "缺关键数据", "数据冲突", "需确认" for the known status words (trimmed), else empty.
QString batchImportStatusText(const std::string& status);

// The message after an import of `fundCount` funds: the places the controller actually put them
// (a holding platform, "全部", a group called `target.name` or as the groups list it), and the
// failed images, when some failed.
QString scanImportSuccessText(std::size_t fundCount, const BatchFundImportTarget& target,
                              const ScannedFundsImport& outcome, const JsonList& groups,
                              const std::vector<std::string>& failures);

} // namespace varnelo
