#pragma once

#include <QColor>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// The values one ranking row shows, held in C++ members. A delegate reused while scrolling takes
// every role anew; a string property declared in QML keeps each one as a script string, garbage the
// collector then stops the scroll to sweep, while these keep it in the QString the model returned.
// MarketRankingRow.qml builds on this item and marks its properties required, one per role.
class MarketRankingRowItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name MEMBER name_ NOTIFY nameChanged FINAL)
    Q_PROPERTY(QString code MEMBER code_ NOTIFY codeChanged FINAL)
    Q_PROPERTY(QString navText MEMBER navText_ NOTIFY navTextChanged FINAL)
    Q_PROPERTY(QString estimateText MEMBER estimateText_ NOTIFY estimateTextChanged FINAL)
    Q_PROPERTY(QString estimateTimeText MEMBER estimateTimeText_ NOTIFY estimateTimeTextChanged FINAL)
    Q_PROPERTY(QString realText MEMBER realText_ NOTIFY realTextChanged FINAL)
    Q_PROPERTY(QString navDateText MEMBER navDateText_ NOTIFY navDateTextChanged FINAL)
    Q_PROPERTY(QColor estimateColor MEMBER estimateColor_ NOTIFY estimateColorChanged FINAL)
    Q_PROPERTY(QColor realColor MEMBER realColor_ NOTIFY realColorChanged FINAL)
    Q_PROPERTY(int tagCount MEMBER tagCount_ NOTIFY tagCountChanged FINAL)
    Q_PROPERTY(QString firstTagLabel MEMBER firstTagLabel_ NOTIFY firstTagLabelChanged FINAL)
    Q_PROPERTY(QString firstTagTheme MEMBER firstTagTheme_ NOTIFY firstTagThemeChanged FINAL)
    Q_PROPERTY(QString secondTagLabel MEMBER secondTagLabel_ NOTIFY secondTagLabelChanged FINAL)
    Q_PROPERTY(QString secondTagTheme MEMBER secondTagTheme_ NOTIFY secondTagThemeChanged FINAL)
    Q_PROPERTY(int namePixelSize MEMBER namePixelSize_ NOTIFY namePixelSizeChanged FINAL)
    Q_PROPERTY(int navPixelSize MEMBER navPixelSize_ NOTIFY navPixelSizeChanged FINAL)

public:
    explicit MarketRankingRowItem(QQuickItem* parent = nullptr);

signals:
    void nameChanged();
    void codeChanged();
    void navTextChanged();
    void estimateTextChanged();
    void estimateTimeTextChanged();
    void realTextChanged();
    void navDateTextChanged();
    void estimateColorChanged();
    void realColorChanged();
    void tagCountChanged();
    void firstTagLabelChanged();
    void firstTagThemeChanged();
    void secondTagLabelChanged();
    void secondTagThemeChanged();
    void namePixelSizeChanged();
    void navPixelSizeChanged();

private:
    QString name_;
    QString code_;
    QString navText_;
    QString estimateText_;
    QString estimateTimeText_;
    QString realText_;
    QString navDateText_;
    QColor estimateColor_;
    QColor realColor_;
    int tagCount_ = 0;
    QString firstTagLabel_;
    QString firstTagTheme_;
    QString secondTagLabel_;
    QString secondTagTheme_;
    int namePixelSize_ = 14;
    int navPixelSize_ = 14;
};

} // namespace varnelo
