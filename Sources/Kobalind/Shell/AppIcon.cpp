#include "AppIcon.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QThreadPool>

#include <algorithm>
#include <iterator>

namespace kobalind::app::AppIcon {

namespace {
const QColor petrol(14, 91, 91);
const QColor badgeRed(214, 48, 49);
constexpr int installedSide = 256;
} // namespace

namespace {

void paintMoon(QPainter& painter, int side) {
    // A petrol disc under the moon keeps it visible on light and dark panels alike.
    painter.setPen(Qt::NoPen);
    painter.setBrush(petrol);
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1.0, side - 1.0));
    QFont symbols(QStringLiteral("Material Icons"));
    symbols.setPixelSize(qRound(side * 0.72));
    painter.setFont(symbols);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("bedtime"));
}

void paintBadge(QPainter& painter, int side, int due) {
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

// The moon without a count at each side drawn so far. Its glyph is large enough at 128 and 256 px
// that the font engine draws it as a path every time, which is most of the picture's cost; a new
// count paints only its capsule over a copy. Kept as images, which may outlive the application
// object; the app draws its pictures on the GUI thread only.
QPixmap moon(int side) {
    static QHash<int, QImage> drawn;
    auto it = drawn.find(side);
    if (it == drawn.end()) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        paintMoon(painter, side);
        painter.end();
        it = drawn.insert(side, pixmap.toImage());
    }
    // A copy of its own: a picture made straight from the kept image would share its cache key with
    // every other one made from it, and an icon's cache would take one count's picture for another's.
    return QPixmap::fromImage(it->copy());
}

} // namespace

QPixmap pixmap(int side, int due) {
    QPixmap pixmap = moon(side);
    if (due <= 0) return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintBadge(painter, side, due);
    painter.end();
    return pixmap;
}

namespace {

constexpr int sides[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The icon of one count, drawn only at the sizes somebody asks for: the tray shows one size, and a
// new count draws one picture rather than eight. It answers as an icon holding the picture at every
// one of `sides` would: a request gets the smallest of them that covers its area (else the largest),
// scaled down to fit and made disabled or selected as such an icon does it.
class CountedIconEngine : public QIconEngine {
  public:
    explicit CountedIconEngine(int due) : due_(due) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn(sideFor(size)).pixmap(size, 1.0, mode, state);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const QPaintDevice* device = painter->device();
        const qreal ratio = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        QSize actual(sideFor(size), sideFor(size));
        if (actual.width() > size.width() || actual.height() > size.height()) actual.scale(size, Qt::KeepAspectRatio);
        return actual;
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        QList<QSize> out;
        if (mode != QIcon::Normal || state != QIcon::Off) return out;
        for (const int side : sides) out.append(QSize(side, side));
        return out;
    }
    QIconEngine* clone() const override { return new CountedIconEngine(*this); }
    QString key() const override { return QStringLiteral("KobalindCountedIcon"); }

  private:
    static int sideFor(const QSize& size) {
        const qint64 area = qint64(size.width()) * size.height();
        for (const int side : sides)
            if (qint64(side) * side >= area) return side;
        return sides[std::size(sides) - 1];
    }
    // An icon of the one picture at `side`, made the first time it is asked for.
    const QIcon& drawn(int side) {
        auto it = icons_.find(side);
        if (it == icons_.end()) {
            QIcon icon;
            icon.addPixmap(AppIcon::pixmap(side, due_));
            it = icons_.insert(side, icon);
        }
        return *it;
    }

    int due_;
    QHash<int, QIcon> icons_;
};

} // namespace

QIcon icon(int due) { return QIcon(new CountedIconEngine(due)); }

namespace {

// Any thread: the picture as a PNG file at `path`, unless the same bytes are there already.
bool writeFile(const QImage& picture, const QString& path) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG")) return false;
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

} // namespace

bool install(const QString& path) { return writeFile(pixmap(installedSide).toImage(), path); }

void installInBackground(const QString& path, std::function<void(bool)> written) {
    // Encoding the PNG takes several milliseconds; the picture itself is the GUI thread's to draw.
    QThreadPool::globalInstance()->start([picture = pixmap(installedSide).toImage(), path, written = std::move(written)] {
        const bool ok = writeFile(picture, path);
        if (written) written(ok);
    });
}

} // namespace kobalind::app::AppIcon
