#include "AppIcon.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <algorithm>

namespace kobalind::app::AppIcon {

namespace {
const QColor petrol(14, 91, 91);
const QColor badgeRed(214, 48, 49);
constexpr int installedSide = 256;
} // namespace

QPixmap pixmap(int side, int due) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A petrol disc under the moon keeps it visible on light and dark panels alike.
    painter.setPen(Qt::NoPen);
    painter.setBrush(petrol);
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1.0, side - 1.0));
    QFont symbols(QStringLiteral("Material Icons"));
    symbols.setPixelSize(qRound(side * 0.72));
    painter.setFont(symbols);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("bedtime"));
    if (due > 0) {
        const QString text = due > 99 ? QStringLiteral("99+") : QString::number(due);
        QFont digits(QStringLiteral("Inter"));
        digits.setBold(true);
        digits.setPixelSize(std::max(7, qRound(side * (text.size() > 2 ? 0.32 : 0.42))));
        const QFontMetrics metrics(digits);
        const qreal height = side * 0.55;
        const qreal width = std::max<qreal>(height, metrics.horizontalAdvance(text) + side * 0.16);
        const QRectF badge(side - width, side - height, width, height);
        QPainterPath capsule;
        capsule.addRoundedRect(badge, height / 2, height / 2);
        painter.fillPath(capsule, badgeRed);
        painter.setFont(digits);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
    }
    painter.end();
    return pixmap;
}

QIcon icon(int due) {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(pixmap(side, due));
    return icon;
}

bool install(const QString& path) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!pixmap(installedSide).save(&buffer, "PNG")) return false;
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == png) return true;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(png);
    return file.commit();
}

} // namespace kobalind::app::AppIcon
