/*
 * Translates between the import's data and the plain maps the sheet exchanges. On the way out, it
 * builds the list of targets with one preselected, plus a display line per preview; on the way
 * back, it turns the chosen option into an import target. The target's id carries the main
 * distinction: absent means a holding, empty means "全部", and any other value names a group. After
 * the import, the same titles and group names are used to word the success message.
 */
#include "features/watchlist/scan_import/scan_import_sheet.h"

#include "app/services/ocr_scan_service.h"
#include "core/json/json_text.h"
#include "data/services/portfolio/holding_platform_service.h"

namespace varnelo {

namespace {

const QString kRecommendedMark = QStringLiteral("（推荐）");

QString _holdingTitle(const std::string& platform) {
    return QString::fromStdString(holdingPlatformLabel(platform)) + QStringLiteral("持仓");
}

// `hasId` tells a missing target id from an empty one: an invalid QVariant means no id, while an
// empty QString is still a valid value. `targetId` itself is filled in either way, so the flag has
// to be read along with it.
QVariantMap _sheetOption(const QString& key, const QString& title, const QString& subtitle,
                         const QString& icon, const QVariant& targetId, const QString& platform,
                         const QString& name) {
    return {{QStringLiteral("key"), key},
            {QStringLiteral("title"), title},
            {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("hasId"), targetId.isValid()},
            {QStringLiteral("targetId"), targetId.isValid() ? targetId : QVariant(QString())},
            {QStringLiteral("platform"), platform},
            {QStringLiteral("name"), name},
            {QStringLiteral("gapBefore"), false}};
}

QString _groupName(const Json& group) {
    const QString name = QString::fromStdString(asString(jsonField(group, "name")));
    return name.isEmpty() ? QStringLiteral("未命名分组") : name;
}

} // namespace

// Any other status word gives an empty text, which batchImportPreviewLine leaves out of its status
// line.
QString batchImportStatusText(const std::string& status) {
    const QString word = QString::fromStdString(status).trimmed();
    if (word == QLatin1String("missing")) {
        return QStringLiteral("缺关键数据");
    }
    if (word == QLatin1String("conflict")) {
        return QStringLiteral("数据冲突");
    }
    if (word == QLatin1String("uncertain")) {
        return QStringLiteral("需确认");
    }
    return {};
}

QVariantMap batchImportPreviewLine(const BatchFundImportPreview& preview, int position) {
    const QString amount = QString::fromStdString(preview.amountText).trimmed();
    const QString gains = QString::fromStdString(preview.gainsText).trimmed();
    QString tone = QStringLiteral("muted");
    // Read as the controller reads it, so the colour agrees with the holding it builds.
    if (const std::optional<double> value = OcrScanService::parseAmount(preview.gainsText)) {
        // A gain read as 12.5 gives "rise" and -12.5 gives "fall"; zero, like text that cannot be
        // read, stays "muted".
        tone = *value > 0 ? QStringLiteral("rise") : *value < 0 ? QStringLiteral("fall") : tone;
    }
    QStringList statuses;
    // The amount's status comes before the gains' status, so "conflict" and "uncertain" read "数据冲突
    // / 需确认".
    for (const std::string& status : {preview.amountStatus, preview.gainsStatus}) {
        if (const QString text = batchImportStatusText(status); !text.isEmpty()) {
            statuses.push_back(text);
        }
    }
    const QString name = QString::fromStdString(preview.name).trimmed();
    return {{QStringLiteral("position"), position},
            {QStringLiteral("title"), name.isEmpty() ? QString::fromStdString(preview.code) : name},
            {QStringLiteral("code"), QString::fromStdString(preview.code)},
            {QStringLiteral("amountLine"),
             QStringLiteral("持仓 ") + (amount.isEmpty() ? QStringLiteral("--") : amount)},
            {QStringLiteral("gainsLine"),
             QStringLiteral("收益 ") + (gains.isEmpty() ? QStringLiteral("--") : gains)},
            {QStringLiteral("gainsTone"), tone},
            {QStringLiteral("statusLine"), statuses.join(QStringLiteral(" / "))}};
}

QVariantMap batchImportSheetArguments(int fundCount, bool hasHoldingData,
                                      const std::vector<BatchFundImportPreview>& previews,
                                      const std::string& recommendedPlatform, const JsonList& groups) {
    // Any value but "alipay" counts as "tiantian", so the two holding options are always different
    // and the recommended one comes first.
    const std::string recommended = recommendedPlatform == "alipay" ? "alipay" : "tiantian";
    const std::string other = recommended == "alipay" ? "tiantian" : "alipay";
    const QString holdingSubtitle = hasHoldingData ? QStringLiteral("作为持仓基金导入，保留金额和收益")
                                                   : QStringLiteral("作为持仓基金导入");

    QVariantList options;
    for (const std::string& platform : {recommended, other}) {
        const QString title = _holdingTitle(platform);
        // The mark is shown only with holding data, since without it "全部" is the preselected
        // choice. It goes into the visible title alone; the option's name stays plain.
        const bool marked = hasHoldingData && platform == recommended;
        options.push_back(
            _sheetOption(QStringLiteral("holding:") + QString::fromStdString(platform),
                         marked ? title + kRecommendedMark : title, holdingSubtitle,
                         platform == "alipay" ? QStringLiteral("bank") : QStringLiteral("wallet"), QVariant(),
                         QString::fromStdString(platform), title));
    }
    // The empty QString is deliberate here: it gives the option an id, though an empty one.
    // Passing QVariant() instead would turn "全部" into a holding target.
    options.push_back(_sheetOption(QStringLiteral("all"), QStringLiteral("全部"),
                                   QStringLiteral("加入非持仓基金池"), QStringLiteral("list"), QString(),
                                   QStringLiteral("tiantian"), QStringLiteral("全部")));
    bool firstGroup = true;
    for (const Json& group : groups) {
        const QString id = QString::fromStdString(asString(jsonField(group, "id")));
        QVariantMap option =
            _sheetOption(QStringLiteral("group:") + id, _groupName(group), QStringLiteral("加入普通分组"),
                         QStringLiteral("folder"), id, QStringLiteral("tiantian"), _groupName(group));
        // Only the first group asks for a gap, which sets the groups off from the fixed options
        // above them.
        option.insert(QStringLiteral("gapBefore"), firstGroup);
        firstGroup = false;
        options.push_back(option);
    }

    QVariantList lines;
    int position = 1;
    for (const BatchFundImportPreview& preview : previews) {
        lines.push_back(batchImportPreviewLine(preview, position++));
    }
    const QString count = QString::number(fundCount);
    // `selectedKey` has to equal the key of one of the options built above, for example
    // "holding:alipay" when holding data was recognised and that platform is recommended.
    return {
        {QStringLiteral("subtitle"),
         hasHoldingData ? QStringLiteral("已识别 ") + count + QStringLiteral(" 只基金，包含持仓金额/收益")
                        : QStringLiteral("已识别 ") + count + QStringLiteral(" 只基金")},
        {QStringLiteral("options"), options},
        {QStringLiteral("selectedKey"), hasHoldingData
                                            ? QStringLiteral("holding:") + QString::fromStdString(recommended)
                                            : QStringLiteral("all")},
        {QStringLiteral("showWarning"), hasHoldingData},
        {QStringLiteral("previews"), lines},
    };
}

// Accepts only a confirmed answer that holds an option map; anything else gives no target, and the
// flow then ends without importing.
std::optional<BatchFundImportTarget> batchImportTargetFromSheet(const UiResult& result) {
    if (!result.accepted || result.value.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariantMap option = result.value.toMap();
    const std::string platform = option.value(QStringLiteral("platform")).toString().toStdString();
    // Keys absent from the map read as defaults: without `hasId` the target has no id and so is a
    // holding, and an unknown platform becomes "tiantian".
    BatchFundImportTarget target{
        .id = option.value(QStringLiteral("hasId")).toBool()
                  ? std::optional(option.value(QStringLiteral("targetId")).toString().toStdString())
                  : std::nullopt,
        .platform = platform == "alipay" ? "alipay" : "tiantian",
        .name = option.value(QStringLiteral("name")).toString().toStdString(),
    };
    return target;
}

QString scanImportSuccessText(std::size_t fundCount, const BatchFundImportTarget& target,
                              const ScannedFundsImport& outcome, const JsonList& groups,
                              const std::vector<std::string>& failures) {
    QStringList places;
    if (!outcome.heldCodes.empty()) {
        places.push_back(_holdingTitle(outcome.platform));
    }
    if (!outcome.addedCodes.empty()) {
        // An empty group id in the outcome means the funds went to "全部". Otherwise the name chosen
        // in the sheet is the fallback, used when the group is not in the list handed in.
        QString place = QStringLiteral("全部");
        if (!outcome.groupId.empty()) {
            place = QString::fromStdString(target.name);
            for (const Json& group : groups) {
                if (asString(jsonField(group, "id")) == outcome.groupId) {
                    place = _groupName(group);
                }
            }
        }
        places.push_back(place);
    }
    // Joined, not formatted: a group name may hold "%1".
    const auto count = [](std::size_t n) { return QString::number(static_cast<qulonglong>(n)); };
    QString text = QStringLiteral("已将 ") + count(fundCount) + QStringLiteral(" 只基金导入 ");
    // Counts per place appear only when the funds were split. With fundCount 5, 3 held codes and 2
    // added ones, the text gives 5 as the total, then 3 after the holding and 2 after the other
    // place.
    if (places.size() == 2) {
        text += places[0] + QStringLiteral("（") + count(outcome.heldCodes.size()) +
                QStringLiteral(" 只）和 ") + places[1] + QStringLiteral("（") +
                count(outcome.addedCodes.size()) + QStringLiteral(" 只）");
    } else {
        // `value(0)` gives an empty string when there is no place at all, where indexing would be
        // out of range.
        text += places.value(0);
    }
    // All failed images are counted, but only the first one's reason is quoted, with a general
    // text in its stead if that reason is blank.
    if (!failures.empty()) {
        text += QStringLiteral("，另有 ") + count(failures.size()) + QStringLiteral(" 张识别失败：") +
                formatScanError(QString::fromStdString(failures.front()));
    }
    return text;
}

} // namespace varnelo
