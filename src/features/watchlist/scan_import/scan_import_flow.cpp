/*
 * Runs a screenshot import as one coroutine: picked images go to recognition, recognised entries
 * to fund matching, the matches to a sheet request, and the chosen target to the controller, whose
 * outcome becomes the closing message. The flow object may vanish during a wait, so the coroutine
 * works on locals taken at its start and tests `self` before it goes on to the next visible step.
 * A cancellation is rethrown without a message; other failures end in a snack bar if the flow
 * still exists.
 */
#include "features/watchlist/scan_import/scan_import_flow.h"

#include "app/services/ocr_scan_service.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/log/log.h"
#include "core/platform/image_picker.h"
#include "features/common/page_flow.h"
#include "features/watchlist/scan_import/scan_import_matching.h"
#include "features/watchlist/scan_import/scan_import_sheet.h"

namespace varnelo {

namespace {

QString _scanFailureText(const std::exception_ptr& error) {
    return formatScanError(QString::fromStdString(describeError(error)));
}

} // namespace

const QString ScanImportFlow::kSheetKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/scan_import/ScanImportSheet.qml");

ScanImportFlow::ScanImportFlow(VarneloController& controller, UiPort& port, SnackBarService& snackBars,
                               std::shared_ptr<ImagePicker> picker, std::shared_ptr<OcrScanService> ocr,
                               QObject* page)
    : QObject(page)
    , controller_(controller)
    , port_(port)
    , snackBars_(snackBars)
    , picker_(std::move(picker))
    , ocr_(std::move(ocr)) {}

ScanImportFlow::~ScanImportFlow() = default;

void ScanImportFlow::start(const QString& scope) {
    // The callback holds a guarded pointer, not `this`, so a late failure finds either a live
    // service or null. `run` already reports its own failures, so this text serves only what
    // escapes it.
    QPointer<SnackBarService> snackBars(&snackBars_);
    runPageFlow(QPointer<QObject>(this), run(scope), QStringLiteral("截图导入失败"),
                [snackBars](const QString& message) {
                    if (snackBars) {
                        snackBars->show(QStringLiteral("图片识别失败：") + formatScanError(message));
                    }
                });
}

QCoro::Task<> ScanImportFlow::run(QString scope) {
    // Everything the flow needs after a wait is held here: the flow object goes with its page.
    const QPointer<ScanImportFlow> self(this);
    VarneloController& controller = controller_;
    UiPort& port = port_;
    SnackBarService& snackBars = snackBars_;
    const std::shared_ptr<ImagePicker> picker = picker_;
    const std::shared_ptr<OcrScanService> ocr = ocr_;

    std::vector<PickedImage> images;
    try {
        auto picking = picker->pickImages();
        images = co_await std::move(picking);
    } catch (const CancelledException&) {
        throw;
    } catch (...) {
        if (self) {
            snackBars.show(QStringLiteral("图片选择器暂不可用：") +
                           _scanFailureText(std::current_exception()));
        }
        co_return;
    }
    // An empty pick is no error: the import ends without a message.
    if (images.empty() || !self) {
        co_return;
    }

    // Closed once recognition and matching end; letting the handle go (any failure, the page
    // going) closes it too.
    std::unique_ptr<UiProgress> progress = port.showProgress(
        QStringLiteral("正在识别 ") + QString::number(images.size()) + QStringLiteral(" 张截图..."));
    std::exception_ptr failure;
    try {
        std::vector<OcrImageInput> inputs;
        for (PickedImage& image : images) {
            // The type must be worked out before the next line, which moves the name away that the
            // guess reads.
            std::string mimeType = image.mimeType.value_or(guessImageMimeType(image.name));
            inputs.push_back({std::move(image.name), std::move(image.bytes), std::move(mimeType)});
        }
        auto parsing = ocr->parseFundImageFiles(std::move(inputs));
        const OcrBatchParseResult batch = co_await std::move(parsing);
        if (!self) {
            co_return;
        }
        // Recognition fails as a whole only when no entry came back. With some entries read, the
        // import goes on and the failures are mentioned in the closing message.
        if (batch.entries.empty() && !batch.failures.empty()) {
            throw AppException(batch.failures.front());
        }
        const OcrFundSearch search = [&controller](std::string query) {
            return controller.searchFunds(std::move(query));
        };
        auto resolving = resolveOcrEntries(search, batch.entries);
        const ResolvedOcrImport resolved = co_await std::move(resolving);
        progress->close();
        if (!self) {
            co_return;
        }
        if (resolved.funds.empty()) {
            snackBars.show(QStringLiteral("未识别到有效基金，请换一张更清晰的截图"));
            co_return;
        }
        const std::shared_ptr<const VarneloDataState> state = controller.state();
        if (!state) {
            snackBars.show(QStringLiteral("数据还在加载，请稍后再试"));
            co_return;
        }
        // The platform seen in the screenshots wins over the page's scope. Without one, scope
        // "alipay" gives "alipay", and "all", "group" or "holding" give "tiantian".
        const std::string platform =
            resolved.recommendedPlatform.value_or(scope == QLatin1String("alipay") ? "alipay" : "tiantian");
        const JsonList groups = controller.portfolioGroups(*state);
        auto asking =
            port.request({kSheetKind, batchImportSheetArguments(static_cast<int>(resolved.funds.size()),
                                                                !resolved.holdingValues.empty(),
                                                                resolved.previews, platform, groups)});
        const UiResult answer = co_await std::move(asking);
        if (!self) {
            co_return;
        }
        const std::optional<BatchFundImportTarget> target = batchImportTargetFromSheet(answer);
        if (!target) {
            co_return;
        }
        // Recognised amounts are sent only for a holding target, which has no id. A group's id, or
        // the empty id of "全部", sends an empty object instead.
        const Json holdings = target->id ? Json::object() : resolved.holdingsJson();
        auto importing =
            controller.addScannedFundsToScope(resolved.funds, target->id, target->platform, holdings);
        const ScannedFundsImport outcome = co_await std::move(importing);
        if (!self) {
            co_return;
        }
        if (outcome.empty()) {
            snackBars.show(QStringLiteral("导入未完成，请稍后重试"));
            co_return;
        }
        // The groups are read again so that the message shows a group's name as it is after the
        // import; the earlier list serves if the state is gone.
        std::shared_ptr<const VarneloDataState> after = controller.state();
        snackBars.show(scanImportSuccessText(resolved.funds.size(), *target, outcome,
                                             after ? controller.portfolioGroups(*after) : groups,
                                             batch.failures));
    } catch (const CancelledException&) {
        throw;
    } catch (...) {
        // Only stored here, so that the progress display is closed below before the message
        // appears.
        failure = std::current_exception();
    }
    progress.reset();
    if (failure && self) {
        debugPrintFailure("截图导入失败", failure);
        snackBars.show(QStringLiteral("图片识别失败：") + _scanFailureText(failure));
    }
}

} // namespace varnelo
