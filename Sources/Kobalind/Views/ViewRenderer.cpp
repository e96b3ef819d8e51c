/*
 * Lays a widget out and paints it off screen. layoutSize settles the layouts and picks a width and
 * height. render resizes the widget to that size, settles again and paints its actual size into a
 * transparent image scaled by the device pixel ratio. savePng writes that image to disk.
 */
#include <Kobalind/Views/ViewRenderer.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QWidget>

namespace kobalind::app::ViewRenderer {

namespace {

// Each pass delivers the posted LayoutRequest events and activates the top layout, so requests
// posted while one pass settles are handled by the next.
void settleLayouts(QWidget& widget) {
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (QLayout* layout = widget.layout()) layout->activate();
    }
}

} // namespace

QSize layoutSize(QWidget& widget, QSize size) {
    if (widget.isWindow() && !widget.isVisible()) {
        widget.setAttribute(Qt::WA_DontShowOnScreen);
        widget.show();
    }
    settleLayouts(widget);
    const int width = size.width() > 0 ? size.width() : widget.sizeHint().width();
    int height = size.height();
    // Example: size (400, 0) on a WrappingLabel gives width 400 and height heightForWidth(400); a
    // result of 0 or less falls back to the size hint below.
    if (height <= 0) height = widget.hasHeightForWidth() ? widget.heightForWidth(width) : widget.sizeHint().height();
    if (height <= 0) height = widget.sizeHint().height();
    return {width, height};
}

QImage render(QWidget& widget, QSize size, qreal devicePixelRatio) {
    const QSize logical = layoutSize(widget, size);
    widget.resize(logical);
    settleLayouts(widget);
    // The widget's own limits (minimum or fixed sizes) win over the asked size; paint all of it.
    const QSize painted = widget.size();
    // A 300×200 widget at ratio 2 gives a 600×400 pixel image; setting the ratio on it lets the
    // widget paint in logical units.
    QImage image(painted * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    widget.render(&image);
    return image;
}

bool savePng(QWidget& widget, const QString& path, QSize size, qreal devicePixelRatio) {
    const QImage image = render(widget, size, devicePixelRatio);
    // mkpath's result is not checked; a folder that cannot be made shows up as save returning
    // false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return image.save(path, "PNG");
}

} // namespace kobalind::app::ViewRenderer
