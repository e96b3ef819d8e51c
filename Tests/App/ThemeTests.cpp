// Theme: colours, topic colours, the site badge's key, colour and letter; the shared controls' look
// and behaviour (rendered and checked by pixel); the font, symbol and render helpers.

#include "AppTestEnvironment.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/CheckRow.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/LetterChip.h>
#include <Kobalind/Views/LinkButtonStyle.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/Symbols.h>
#include <Kobalind/Views/TagChip.h>
#include <Kobalind/Views/TextBlock.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ThemeStyle.h>
#include <Kobalind/Views/ViewRenderer.h>
#include <Kobalind/Views/WrappingLabel.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;

namespace {

SavedTab tabWith(const std::string& domain, const std::string& title = "Some page") {
    SavedTab tab;
    tab.id = Uuid::random();
    tab.url = "https://" + domain + "/";
    tab.domain = domain;
    tab.title = title;
    return tab;
}

QRgb rgbOf(int r, int g, int b) { return qRgb(r, g, b); }

// The colour at a logical point of an image rendered at ratio 2.
QColor pixelAt(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * image.devicePixelRatio()),
                            static_cast<int>(y * image.devicePixelRatio()));
}

// Where the looked-at pictures go besides the test's temporary folder (KOBALIND_PNG_DIR, if set).
void keepPicture(const QImage& image, const QString& name) {
    const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    image.save(folder + "/" + name + ".png");
}

// The widget's background, painted in `colour`.
void fillWindow(QWidget& widget, const QColor& colour) {
    widget.setAutoFillBackground(true);
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, colour);
    widget.setPalette(palette);
}

// The box (in logical px) of the pixels that differ clearly from `background` inside `area`.
QRectF inkBox(const QImage& image, const QRectF& area, QRgb background) {
    const qreal dpr = image.devicePixelRatio();
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    const QRect scan = QRectF(area.topLeft() * dpr, area.size() * dpr).toAlignedRect().intersected(image.rect());
    for (int y = scan.top(); y <= scan.bottom(); ++y)
        for (int x = scan.left(); x <= scan.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
                    std::abs(qBlue(p) - qBlue(background)) <= 60)
                continue;
            left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
    if (right < 0) return {};
    return {left / dpr, top / dpr, (right - left + 1) / dpr, (bottom - top + 1) / dpr};
}

// An image of `size` at ratio 2 filled with `fill` and painted by `paint`.
template <class Paint>
QImage painted(QSize size, QColor fill, Paint paint) {
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(fill);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paint(painter);
    return image;
}

} // namespace

class ThemeTests : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { applyAppearance(*qApp); }

    void namedColours() {
        const std::pair<QColor, QRgb> rows[] = {
            {Theme::petrol(), rgbOf(14, 91, 91)},       {Theme::petrolSoft(), rgbOf(228, 241, 239)},
            {Theme::ink(), rgbOf(29, 29, 31)},          {Theme::secondary(), rgbOf(134, 134, 139)},
            {Theme::sidebar(), rgbOf(238, 238, 241)},   {Theme::field(), rgbOf(242, 242, 245)},
            {Theme::line(), rgbOf(227, 227, 232)},      {Theme::red(), rgbOf(176, 48, 26)},
            {Theme::green(), rgbOf(20, 107, 74)},       {Theme::bubble(), rgbOf(240, 240, 243)},
        };
        for (const auto& [colour, expected] : rows) {
            QCOMPARE(colour.rgb(), expected);
            QCOMPARE(colour.alpha(), 255);
        }
        QVERIFY(&Theme::petrol() == &Theme::petrol()); // built once, shared
    }

    void topicColour_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("gelb") << "gelb" << QColor(245, 195, 66);
        QTest::newRow("blau") << "blau" << QColor(91, 141, 239);
        QTest::newRow("rot") << "rot" << QColor(240, 122, 106);
        QTest::newRow("gruen") << "gruen" << QColor(126, 214, 126);
        QTest::newRow("lila") << "lila" << QColor(196, 138, 240);
        QTest::newRow("orange") << "orange" << QColor(242, 153, 74);
        QTest::newRow("petrol is lighter than the accent") << "petrol" << QColor(46, 139, 139);
        QTest::newRow("rosa") << "rosa" << QColor(242, 154, 194);
        QTest::newRow("braun") << "braun" << QColor(176, 133, 96);
        QTest::newRow("tuerkis") << "tuerkis" << QColor(79, 195, 200);
        QTest::newRow("oliv") << "oliv" << QColor(155, 168, 74);
        QTest::newRow("indigo") << "indigo" << QColor(108, 108, 216);
        QTest::newRow("grau is grey") << "grau" << QColor(196, 196, 200);
        QTest::newRow("empty word is grey") << "" << QColor(196, 196, 200);
        QTest::newRow("capital first letter is grey") << "Gelb" << QColor(196, 196, 200);
        QTest::newRow("umlaut spelling is grey") << "grün" << QColor(196, 196, 200);
    }
    void topicColour() {
        QFETCH(QString, word);
        QFETCH(QColor, expected);
        QCOMPARE(Theme::topicColor(word.toStdString()).rgb(), expected.rgb());
    }

    // Expected indices are the FNV-1a reference values worked out independently of this code.
    void chipBadge_data() {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("letter");
        QTest::newRow("empty domain: empty key, index 1, letter of the title")
            << "" << "wiki notes" << "" << 1 << "W";
        QTest::newRow("empty domain and title") << "" << "" << "" << 1 << "?";
        QTest::newRow("one label is its own key") << "localhost" << "x" << "localhost" << 8 << "L";
        QTest::newRow("two labels: the first") << "github.com" << "x" << "github" << 0 << "G";
        QTest::newRow("three labels: the middle") << "docs.github.com" << "x" << "github" << 0 << "G";
        QTest::newRow("co under a country code") << "news.example.co.uk" << "x" << "co" << 5 << "C";
        QTest::newRow("leading, trailing and doubled dots do not count")
            << ".docs..github.com." << "x" << "github" << 0 << "G";
        QTest::newRow("only dots: the domain itself") << "..." << "x" << "..." << 3 << ".";
        QTest::newRow("lower-case r of the discussion site") << "reddit.com" << "x" << "reddit" << 3 << "r";
        QTest::newRow("the prefix decides, whatever follows") << "reddit.example.org" << "x" << "example" << 9
                                                               << "r";
        QTest::newRow("a label in front: the general rule") << "old.reddit.com" << "x" << "reddit" << 3 << "R";
        QTest::newRow("no case folding in the key") << "GitHub.com" << "x" << "GitHub" << 8 << "G";
        QTest::newRow("case makes another key") << "Github.com" << "x" << "Github" << 6 << "G";
        QTest::newRow("UTF-8 bytes, composed") << "z\u00FCrich.ch" << "x" << "z\u00FCrich" << 4 << "Z";
        QTest::newRow("UTF-8 bytes, decomposed") << "zu\u0308rich.ch" << "x" << "zu\u0308rich" << 8 << "Z";
        QTest::newRow("sharp s becomes two capitals") << "\u00DFpiel.de" << "x" << "\u00DFpiel" << 1 << "SS";
        QTest::newRow("sharp s in a title") << "" << "\u00DFtrassen" << "" << 1 << "SS";
        QTest::newRow("a whole character with its accent")
            << "" << "e\u0301t\u00E9" << "" << 1 << "E\u0301";
        QTest::newRow("an emoji flag is one character") << "" << "\U0001F1E8\U0001F1ED Bern" << "" << 1
                                                         << "\U0001F1E8\U0001F1ED";
        QTest::newRow("umlaut upper-cased") << "\u00F6bb.at" << "x" << "\u00F6bb" << 4 << "\u00D6";
    }
    void chipBadge() {
        QFETCH(QString, domain);
        QFETCH(QString, title);
        QFETCH(QString, key);
        QFETCH(int, index);
        QFETCH(QString, letter);
        const SavedTab tab = tabWith(domain.toStdString(), title.toStdString());
        QCOMPARE(QString::fromStdString(Theme::chipKey(tab)), key);
        if (index >= 0) QCOMPARE(Theme::chipColorIndex(Theme::chipKey(tab)), index);
        QCOMPARE(QString::fromStdString(Theme::chipLetter(tab)), letter);
    }

    void chipColourTable() {
        // Index 1 for the empty key (the offset basis leaves remainder 1), and the table's ten colours
        // reached through keys whose FNV-1a index is known.
        QCOMPARE(Theme::chipColor("").rgb(), rgbOf(224, 123, 36));
        QCOMPARE(Theme::chipColor("github").rgb(), rgbOf(47, 125, 74));  // 0
        QCOMPARE(Theme::chipColor("nzz").rgb(), rgbOf(90, 90, 94));      // 3
        QCOMPARE(Theme::chipColor("wikipedia").rgb(), rgbOf(14, 91, 91)); // 4
        QCOMPARE(Theme::chipColor("co").rgb(), rgbOf(162, 59, 114));     // 5
        QCOMPARE(Theme::chipColor("admin").rgb(), rgbOf(122, 79, 208));  // 6
        QCOMPARE(Theme::chipColor("NZZ").rgb(), rgbOf(192, 57, 43));     // 7
        QCOMPARE(Theme::chipColor("Admin").rgb(), rgbOf(31, 138, 158));  // 8
        QCOMPARE(Theme::chipColor("example").rgb(), rgbOf(138, 109, 31)); // 9
        QCOMPARE(Theme::chipColor("SRF").rgb(), rgbOf(58, 91, 214));     // 2
        QCOMPARE(Theme::chipColor("example").alpha(), 255);
        // Every tab of one site shares the colour.
        QCOMPARE(Theme::chipColor(Theme::chipKey(tabWith("www.nzz.ch"))).rgb(),
                 Theme::chipColor(Theme::chipKey(tabWith("nzz.ch"))).rgb());
    }

    void fontsAreLoadedAtTheirPixelSize() {
        QVERIFY(Fonts::hasInter());
        QVERIFY(Fonts::hasEmoji());
        QVERIFY(Fonts::hasSymbols());
        const QFont font = Fonts::ui(14, QFont::DemiBold);
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("Inter"));
        QCOMPARE(QFontInfo(font).pixelSize(), 14);
        QCOMPARE(font.weight(), QFont::DemiBold);
        QCOMPARE(QFontInfo(Fonts::ui(26)).pixelSize(), 26);
        QCOMPARE(QFontInfo(Fonts::symbols(20)).family(), QStringLiteral("Material Icons"));
        auto* themed = qobject_cast<ThemeStyle*>(QApplication::style());
        QVERIFY(themed);
        QCOMPARE(themed->baseStyle()->name().toLower(), QStringLiteral("fusion"));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight).rgb(), Theme::petrol().rgb());
    }

    void symbolLigatures_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ligature");
        QTest::newRow("moon.zzz.fill") << "moon.zzz.fill" << "bedtime";
        QTest::newRow("moon.fill") << "moon.fill" << "nightlight";
        QTest::newRow("macwindow") << "macwindow" << "web_asset";
        QTest::newRow("tray.full") << "tray.full" << "inbox";
        QTest::newRow("magnifyingglass") << "magnifyingglass" << "search";
        QTest::newRow("xmark.circle.fill") << "xmark.circle.fill" << "cancel";
        QTest::newRow("xmark") << "xmark" << "close";
        QTest::newRow("unknown") << "gear" << "";
    }
    void symbolLigatures() {
        QFETCH(QString, name);
        QFETCH(QString, ligature);
        QCOMPARE(Symbols::ligature(name.toStdString()), ligature);
        // A known symbol draws one glyph (some opaque pixels, far fewer than the ligature's letters
        // would take); an unknown one draws nothing.
        const QImage image = Symbols::pixmap(name.toStdString(), 24, Qt::black, 2.0).toImage();
        QCOMPARE(image.size(), QSize(48, 48));
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
        if (ligature.isEmpty()) QCOMPARE(opaque, 0);
        else QVERIFY2(opaque > 20, qPrintable(QString::number(opaque)));
    }

    void petrolButtonLookAndClicks() {
        QWidget host;
        auto* layout = new QHBoxLayout(&host);
        layout->setContentsMargins(10, 10, 10, 10);
        auto* button = new PetrolButton(QStringLiteral("OK"), PetrolButtonStyle{38, 15}, &host);
        layout->addWidget(button);
        layout->addStretch();
        host.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::white);
        host.setPalette(palette);

        const QImage normal = ViewRenderer::render(host, QSize(200, 0));
        QCOMPARE(normal.size(), ViewRenderer::layoutSize(host, QSize(200, 0)) * 2);
        QCOMPARE(button->height(), 38);
        QVERIFY(button->width() >= 36 + 10); // 18 padding either side of the label
        QCOMPARE(QFontInfo(button->font()).pixelSize(), 15);
        QCOMPARE(button->font().weight(), QFont::Bold);
        // Fill at the left padding, clear of the label and of the rounded corners.
        const QPoint inside = button->geometry().topLeft() + QPoint(6, 19);
        QCOMPARE(pixelAt(normal, inside.x(), inside.y()).rgb(), Theme::petrol().rgb());
        // White label pixels in the middle.
        bool white = false;
        for (int x = button->geometry().left() + 18; x < button->geometry().right() - 18 && !white; ++x)
            white = pixelAt(normal, x + 0.5, inside.y()).lightness() > 200;
        QVERIFY(white);

        QSignalSpy clicked(button, &QAbstractButton::clicked);
        button->setDown(true);
        const QSize pressedSize = button->size();
        const QImage pressed = ViewRenderer::render(host, QSize(200, 0));
        QCOMPARE(button->size(), pressedSize);
        // 80 % petrol over white.
        const QColor fade = pixelAt(pressed, inside.x(), inside.y());
        QVERIFY2(std::abs(fade.red() - (14 * 0.8 + 255 * 0.2)) <= 2, qPrintable(fade.name()));
        QVERIFY2(std::abs(fade.green() - (91 * 0.8 + 255 * 0.2)) <= 2, qPrintable(fade.name()));
        button->setDown(false);
        // The corner of the padded rectangle takes clicks too.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(3, button->height() - 4));
        QCOMPARE(clicked.count(), 1);
        keepPicture(normal, "theme-petrol-button");
    }

    void linkButtonUsesTheCallersFont() {
        QWidget host;
        auto* layout = new QHBoxLayout(&host);
        auto* link = new LinkButton(QStringLiteral("Bibliothek öffnen"), &host);
        link->setFont(Fonts::ui(14.5, QFont::Medium));
        layout->addWidget(link);
        const QImage image = ViewRenderer::render(host, QSize(240, 0));
        QCOMPARE(QFontInfo(link->font()).family(), QStringLiteral("Inter"));
        QCOMPARE(link->font().weight(), QFont::Medium);
        QCOMPARE(link->sizeHint().width(), static_cast<int>(std::ceil(QFontMetricsF(link->font()).horizontalAdvance(link->text()))));
        // Its darkest pixel is the petrol text colour.
        QColor darkest = Qt::white;
        for (int y = link->geometry().top(); y < link->geometry().bottom(); ++y)
            for (int x = link->geometry().left(); x < link->geometry().right(); ++x) {
                const QColor c = pixelAt(image, x + 0.25, y + 0.25);
                if (c.lightness() < darkest.lightness()) darkest = c;
            }
        QVERIFY2(std::abs(darkest.red() - 14) <= 10 && std::abs(darkest.green() - 91) <= 10,
                 qPrintable(darkest.name()));
        QSignalSpy clicked(link, &QAbstractButton::clicked);
        QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(1, 1));
        QCOMPARE(clicked.count(), 1);
    }

    void tagChipCapsule() {
        TagChip chip(QStringLiteral("Reise"));
        const QImage image = ViewRenderer::render(chip);
        const QFontMetricsF metrics(Fonts::ui(12.5, QFont::Medium));
        QCOMPARE(chip.sizeHint().height(), static_cast<int>(std::ceil(metrics.height() + 6)));
        QCOMPARE(chip.sizeHint().width(), static_cast<int>(std::ceil(metrics.horizontalAdvance("Reise") + 18)));
        // Soft fill inside the capsule's left end, nothing at its outer corner.
        QCOMPARE(pixelAt(image, 5, chip.height() / 2.0).rgb(), Theme::petrolSoft().rgb());
        QCOMPARE(image.pixelColor(0, 0).rgb(), chip.palette().color(QPalette::Window).rgb());
        keepPicture(image, "theme-tag-chip");
    }

    void letterChipSizes_data() {
        QTest::addColumn<double>("size");
        QTest::newRow("18") << 18.0;
        QTest::newRow("28") << 28.0;
        QTest::newRow("64") << 64.0;
    }
    void letterChipSizes() {
        QFETCH(double, size);
        LetterChip chip(tabWith("docs.github.com"), size);
        QCOMPARE(chip.sizeHint(), QSize(int(size), int(size)));
        QCOMPARE(chip.letter(), QStringLiteral("G"));
        const QImage image = ViewRenderer::render(chip);
        QCOMPARE(image.size(), QSize(int(size * 2), int(size * 2)));
        // Corner radius 6 at every size: the very corner is clear, 6 px in along the edge is filled
        // (the curve has reached the edge there), and the edge midpoint is the badge colour.
        const QRgb window = chip.palette().color(QPalette::Window).rgb();
        QCOMPARE(image.pixelColor(0, 0).rgb(), window);
        QCOMPARE(pixelAt(image, 6.5, 0.5).rgb(), Theme::chipColor("github").rgb());
        QVERIFY(pixelAt(image, 1.2, 1.2).rgb() != Theme::chipColor("github").rgb());
        // The letter is white and half the size tall: white rows span about size × 0.5 × cap height.
        int top = -1, bottom = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (QColor(image.pixel(x, y)).lightness() > 230 && x > 12 && x < image.width() - 12) {
                    if (top < 0) top = y;
                    bottom = y;
                }
        const double capHeight = QFontMetricsF(Fonts::ui(size * 0.5, QFont::Bold)).capHeight();
        QVERIFY2(std::abs((bottom - top + 1) / 2.0 - capHeight) <= 1.5,
                 qPrintable(QString("%1 vs %2").arg((bottom - top + 1) / 2.0).arg(capHeight)));
        keepPicture(image, QString("theme-letter-chip-%1").arg(size));
    }

    void checkRowBinding() {
        bool stored = true;
        int writes = 0;
        CheckRow row(QStringLiteral("Seiteninhalt speichern, damit die Suche ihn kennt"), [&] { return stored; },
                     [&](bool on) {
                         stored = on;
                         ++writes;
                     });
        QVERIFY(row.isChecked());
        QCOMPARE(QFontInfo(row.font()).pixelSize(), 14);
        QCOMPARE(row.palette().color(QPalette::WindowText).rgb(), Theme::ink().rgb());
        // A click by the user writes through the binding.
        const QImage image = ViewRenderer::render(row);
        QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(8, row.height() / 2));
        QCOMPARE(writes, 1);
        QCOMPARE(stored, false);
        QVERIFY(!row.isChecked());
        // The owner's value changes elsewhere: refresh shows it and writes nothing back.
        stored = true;
        row.refresh();
        QVERIFY(row.isChecked());
        QCOMPARE(writes, 1);
        // An owner that refuses the new value keeps the box showing what it holds.
        CheckRow stubborn(QStringLiteral("fest"), [] { return true; }, [&](bool) { ++writes; });
        ViewRenderer::render(stubborn);
        QTest::mouseClick(&stubborn, Qt::LeftButton, {}, QPoint(8, stubborn.height() / 2));
        QCOMPARE(writes, 2);
        QVERIFY(stubborn.isChecked());
        keepPicture(image, "theme-check-row");
    }

    // Every bordered button and picker, whichever view makes it, is the theme's: 32 px high, white
    // inside a grey hairline with rounded corners, its text in Inter 14.
    void borderedControlsShareOneLook() {
        QWidget host;
        fillWindow(host, QColor(246, 246, 248));
        auto* row = new QHBoxLayout(&host);
        row->setContentsMargins(10, 10, 10, 10);
        auto* button = new QPushButton(QStringLiteral("Kopieren"), &host);
        button->setFont(Fonts::ui(11)); // a view's own choice does not change the family of buttons
        auto* picker = new QComboBox(&host);
        picker->addItems({QStringLiteral("05:00"), QStringLiteral("22:00")});
        auto* date = new QDateTimeEdit(QDateTime(QDate(2028, 8, 28), QTime(8, 8)), &host);
        date->setDisplayFormat(QStringLiteral("dd.MM.yyyy, HH:mm"));
        for (QWidget* control : {static_cast<QWidget*>(button), static_cast<QWidget*>(picker), static_cast<QWidget*>(date)})
            row->addWidget(control, 0, Qt::AlignVCenter);
        const QImage image = ViewRenderer::render(host, {}, 2);
        keepPicture(image, "theme-bordered-controls");
        QCOMPARE(QFontInfo(button->font()).pixelSize(), 14);
        for (QWidget* control : host.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            const QRect r = control->geometry();
            QCOMPARE(r.height(), ThemeStyle::controlHeight);
            // Inside: white; on the left edge at mid height: the grey hairline; at the very corner: the
            // background behind the rounded corner.
            QCOMPARE(pixelAt(image, r.left() + 4, r.top() + 3).rgb(), qRgb(255, 255, 255));
            const QColor edge = pixelAt(image, r.left() + 0.25, r.center().y());
            QVERIFY2(edge.red() < 235 && edge.red() > 180, qPrintable(control->metaObject()->className()));
            QCOMPARE(pixelAt(image, r.left(), r.top()).rgb(), qRgb(246, 246, 248));
        }
        // The date field's text fits with room to spare, not to the pixel.
        QVERIFY(date->width() >= QFontMetrics(date->font()).horizontalAdvance(QStringLiteral("28.08.2028, 08:08")) + 30);
    }

    // Check boxes belong to the same family: a 16 px rounded box, white inside the controls' hairline
    // when off, petrol with a white tick when on.
    void checkBoxesAreThemed() {
        QWidget host;
        fillWindow(host, QColor(246, 246, 248));
        auto* row = new QHBoxLayout(&host);
        auto* off = new QCheckBox(QStringLiteral("aus"), &host);
        auto* on = new QCheckBox(QStringLiteral("an"), &host);
        on->setChecked(true);
        row->addWidget(off);
        row->addWidget(on);
        const QImage image = ViewRenderer::render(host, {}, 2);
        keepPicture(image, "theme-check-boxes");
        for (QCheckBox* box : {off, on}) {
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator = box->style()
                                        ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                        .translated(box->pos());
            QCOMPARE(indicator.size(), QSize(ThemeStyle::checkBoxSize, ThemeStyle::checkBoxSize));
            // Inside, off the tick's path (upper left quarter): white or petrol.
            const QColor inside = pixelAt(image, indicator.left() + 4, indicator.top() + 3.5);
            QCOMPARE(inside.rgb(), box->isChecked() ? Theme::petrol().rgb() : qRgb(255, 255, 255));
            // The very corner is the window behind the rounded box.
            QCOMPARE(pixelAt(image, indicator.left(), indicator.top()).rgb(), qRgb(246, 246, 248));
            // The tick: white pixels across the middle of a ticked box.
            if (box->isChecked()) {
                bool white = false;
                for (double x = indicator.left() + 3; x < indicator.right() - 3; x += 0.5)
                    white = white || pixelAt(image, x, indicator.center().y() + 1).lightness() > 240;
                QVERIFY(white);
            }
        }
    }

    // Scroll bars are thin, have no arrow buttons, and the slider's share of the track is the page's
    // share of the content.
    void scrollBarsAreThinWithoutArrows() {
        QScrollBar bar(Qt::Vertical);
        bar.setRange(0, 300);
        bar.setPageStep(100);
        bar.resize(bar.sizeHint().width(), 400);
        QCOMPARE(bar.sizeHint().width(), ThemeStyle::scrollBarExtent);
        QStyleOptionSlider option;
        option.initFrom(&bar);
        option.orientation = Qt::Vertical;
        option.minimum = 0;
        option.maximum = 300;
        option.pageStep = 100;
        option.sliderPosition = 300;
        option.sliderValue = 300;
        option.rect = QRect(0, 0, ThemeStyle::scrollBarExtent, 400);
        const QStyle* style = bar.style();
        QVERIFY(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, &bar).isEmpty());
        QVERIFY(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, &bar).isEmpty());
        const QRect slider = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
        QCOMPARE(slider, QRect(0, 300, ThemeStyle::scrollBarExtent, 100)); // at the end, a quarter long
        // Dragging the slider by a third of the free track scrolls a third of the range.
        bar.setValue(0);
        QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(5, 50));
        QTest::mouseMove(&bar, QPoint(5, 150));
        QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(5, 150));
        QCOMPARE(bar.value(), 100);
    }

    // An emoji is one em of its text tall wherever it stands: in a label, a wrapped label, a button,
    // a laid-out text block or painted alone. Qt by itself draws a 15 px alarm clock about 13 px tall.
    void emojiAreDrawnAtTheirTextSize_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<double>("size");
        for (const char* where : {"label", "wrapped label", "petrol button", "text block", "one-line wrapping label", "painted"}) {
            QTest::newRow(qPrintable(QString("%1 15").arg(where))) << QString(where) << 15.0;
            QTest::newRow(qPrintable(QString("%1 14.5").arg(where))) << QString(where) << 14.5;
        }
        QTest::newRow("label 20") << "label" << 20.0;
        QTest::newRow("petrol button 18") << "petrol button" << 18.0;
    }
    void emojiAreDrawnAtTheirTextSize() {
        QFETCH(QString, where);
        QFETCH(double, size);
        const QString clock = QString::fromUtf8("\u23F0");
        const QFont font = Fonts::ui(size);
        const QSize canvas(80, 50);
        QColor background = Qt::white;
        QImage image;
        if (where == "label" || where == "wrapped label") {
            QLabel label(clock);
            label.setFont(font);
            label.setWordWrap(where == "wrapped label");
            label.setAlignment(Qt::AlignCenter);
            label.setAutoFillBackground(true);
            QPalette palette = label.palette();
            palette.setColor(QPalette::Window, background);
            label.setPalette(palette);
            image = ViewRenderer::render(label, canvas);
        } else if (where == "petrol button") {
            background = Theme::petrol();
            image = painted(canvas, Qt::white, [&](QPainter& p) {
                PetrolButton::paint(p, QRectF(QPointF(0, 0), canvas), clock, PetrolButtonStyle{40, size}, false);
            });
        } else if (where == "text block") {
            image = painted(canvas, background, [&](QPainter& p) { TextBlock(clock, font, 60).draw(p, QPointF(20, 15)); });
        } else if (where == "one-line wrapping label") {
            WrappingLabel label(clock, font, Theme::ink(), 1);
            image = painted(canvas, background, [&](QPainter& p) {
                p.translate(20, 15);
                label.resize(40, 25);
                label.render(&p, QPoint(), QRegion(), QWidget::RenderFlags());
            });
        } else {
            image = painted(canvas, background, [&](QPainter& p) { paintEmoji(p, QPointF(30, 30), clock, font); });
        }
        const QRectF box = inkBox(image, QRectF(QPointF(6, 3), canvas - QSize(12, 6)), background.rgb());
        keepPicture(image, "theme-emoji-" + where.replace(' ', '-') + "-" + QString::number(size));
        // The clock's picture fills its square: as tall as the text's em (a pixel either way for the
        // antialiased edge), and not as wide, since its feet and bells are narrower than its height.
        QVERIFY2(std::abs(box.height() - size) <= 1.0, qPrintable(QString("%1 px tall").arg(box.height())));
        QVERIFY2(box.width() > size * 0.75 && box.width() < size, qPrintable(QString("%1 px wide").arg(box.width())));
    }

    // Text that holds no emoji goes through the emoji helpers' own layout and comes out exactly as
    // QPainter draws it, in every alignment and when wrapped.
    void emojiHelpersKeepQtsLayout_data() {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("text");
        const QString arrow = QString::fromUtf8("Weiter \u2192 zum Ziel und noch ein Stück weiter");
        QTest::newRow("top left") << int(Qt::AlignLeft | Qt::AlignTop) << arrow;
        QTest::newRow("centred") << int(Qt::AlignCenter) << arrow;
        QTest::newRow("bottom right") << int(Qt::AlignRight | Qt::AlignBottom) << arrow;
        QTest::newRow("wrapped, centred lines") << int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap) << arrow;
        QTest::newRow("hidden mnemonic") << int(Qt::AlignCenter | Qt::TextHideMnemonic) << QString::fromUtf8("&Kopiert \u2713");
    }
    void emojiHelpersKeepQtsLayout() {
        QFETCH(int, flags);
        QFETCH(QString, text);
        QVERIFY(mayHoldEmoji(text));
        const QRectF rect(10, 10, 200, 80);
        const auto draw = [&](bool ours) {
            return painted(QSize(220, 100), Qt::white, [&](QPainter& p) {
                p.setFont(Fonts::ui(15));
                p.setPen(Theme::ink());
                if (ours) drawText(p, rect, flags, text);
                else p.drawText(rect, flags, text);
            });
        };
        QCOMPARE(draw(true), draw(false));
    }

    // The enlarged picture is centred where Qt put the glyph (within a pixel and a half).
    void emojiPictureStaysWhereQtPutTheGlyph() {
        const QString withEmoji = QString::fromUtf8("Um 9 \u23F0 aufstehen");
        const auto emojiOnly = [&](bool ours) {
            // The letters in white on white leave only the emoji to measure.
            return painted(QSize(220, 60), Qt::white, [&](QPainter& p) {
                p.setFont(Fonts::ui(15));
                p.setPen(Qt::white);
                if (ours) drawTextLine(p, QPointF(20, 35), withEmoji);
                else p.drawText(QPointF(20, 35), withEmoji);
            });
        };
        const QRectF ours = inkBox(emojiOnly(true), QRectF(0, 0, 220, 60), qRgb(255, 255, 255));
        const QRectF qts = inkBox(emojiOnly(false), QRectF(0, 0, 220, 60), qRgb(255, 255, 255));
        QVERIFY(ours.height() > qts.height() + 1);
        QVERIFY2((ours.center() - qts.center()).manhattanLength() <= 1.5,
                 qPrintable(QString("%1,%2 vs %3,%4")
                                .arg(ours.center().x())
                                .arg(ours.center().y())
                                .arg(qts.center().x())
                                .arg(qts.center().y())));
    }

    void rendererWritesPngsAtRatioTwo() {
        QTemporaryDir dir;
        TagChip chip(QStringLiteral("Projekt"));
        const QString path = dir.filePath("nested/chip.png");
        QVERIFY(ViewRenderer::savePng(chip, path));
        QImage read(path);
        QCOMPARE(read.size(), chip.sizeHint() * 2);
        QVERIFY(!ViewRenderer::savePng(chip, "/proc/not-writable/chip.png"));
    }
};

KOBALIND_APP_TEST_MAIN(ThemeTests, QApplication)
#include "ThemeTests.moc"
