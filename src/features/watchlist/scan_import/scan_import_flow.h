#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace varnelo {

class ImagePicker;
class OcrScanService;
class SnackBarService;
class UiPort;
class VarneloController;

// The screenshot import of a watch-list page: pick images, recognise them, match the funds, let
// the user choose where they go (ScanImportSheet.qml through the UI port), import them through the
// controller and say where they went. Made as a child of its page: when the page goes away the
// flow stops after its current wait without a message.
class ScanImportFlow : public QObject {
    Q_OBJECT

public:
    static const QString kSheetKind;

    // `controller`, `port` and `snackBars` must outlive the flow; picker and OCR client are shared
    // with the running import, so a request under way when the page goes ends normally.
    ScanImportFlow(VarneloController& controller, UiPort& port, SnackBarService& snackBars,
                   std::shared_ptr<ImagePicker> picker, std::shared_ptr<OcrScanService> ocr, QObject* page);
    ~ScanImportFlow() override;

    // The camera button's entry point: starts an import for the page's current scope ("all",
    // "group", "holding", "tiantian" or "alipay") and returns at once.
    Q_INVOKABLE void start(const QString& scope);

    // The import itself; shows its own messages and throws nothing but a cancellation.
    QCoro::Task<> run(QString scope);

private:
    VarneloController& controller_;
    UiPort& port_;
    SnackBarService& snackBars_;
    std::shared_ptr<ImagePicker> picker_;
    std::shared_ptr<OcrScanService> ocr_;
};

} // namespace varnelo
